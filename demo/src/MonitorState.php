<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Check results and the new-problem marker (storage/app/monitor.json).
 *
 * The marker "last_new_problem_at" changes only when a domain that was ok,
 * or had no result yet, gets a problem; it survives restarts because it is
 * stored here.
 */
final class MonitorState
{
    /** @param array<string, CheckResult> $results keyed by Domain::key() */
    public function __construct(
        public readonly array $results = [],
        public readonly ?string $lastNewProblemAt = null,
        public readonly ?int $lastRunFinishedAt = null,
        public readonly int $completedRuns = 0,
    ) {
    }

    public static function load(Paths $paths): self
    {
        $data = JsonFile::read($paths->monitorFile(), []);
        $results = [];
        foreach (is_array($data['results'] ?? null) ? $data['results'] : [] as $key => $entry) {
            $result = CheckResult::fromArray($entry);
            if ($result !== null) {
                $results[(string)$key] = $result;
            }
        }
        $marker = $data['last_new_problem_at'] ?? null;
        $finished = $data['last_run_finished_at'] ?? null;
        $runs = $data['completed_runs'] ?? 0;
        return new self($results, is_string($marker) ? $marker : null, is_int($finished) ? $finished : null, is_int($runs) && $runs >= 0 ? $runs : 0);
    }

    public function save(Paths $paths): void
    {
        JsonFile::write($paths->monitorFile(), [
            'results' => array_map(static fn(CheckResult $r) => $r->toArray(), $this->results),
            'last_new_problem_at' => $this->lastNewProblemAt,
            'last_run_finished_at' => $this->lastRunFinishedAt,
            'completed_runs' => $this->completedRuns,
        ]);
    }

    /**
     * Runs $change on the current state under the monitor lock and stores
     * what it returns, so that the check worker and the web requests never
     * overwrite each other's changes.
     *
     * @param callable(self): self $change
     */
    public static function update(Paths $paths, callable $change): self
    {
        $lock = @fopen($paths->monitorLock(), 'c');
        if ($lock === false) {
            throw new \RuntimeException('cannot open ' . $paths->monitorLock() . ': ' . Paths::lastError());
        }
        try {
            flock($lock, LOCK_EX);
            $next = $change(self::load($paths));
            $next->save($paths);
            return $next;
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    public function result(Domain $domain): ?CheckResult
    {
        return $this->results[$domain->key()] ?? null;
    }

    /** Whether storing $result for $key makes a new problem (was ok or unknown, is not ok now). */
    public function isNewProblem(string $key, CheckResult $result): bool
    {
        $previous = $this->results[$key] ?? null;
        return $result->isProblem() && ($previous === null || !$previous->isProblem());
    }

    /** Records a result; moves the marker to $now when it is a new problem. */
    public function withResult(string $key, CheckResult $result, float $now): self
    {
        $marker = $this->lastNewProblemAt;
        if ($this->isNewProblem($key, $result)) {
            $marker = self::nextMarker($marker, $now);
        }
        $results = $this->results;
        $results[$key] = $result;
        return new self($results, $marker, $this->lastRunFinishedAt, $this->completedRuns);
    }

    /** @param list<string> $keys the results to keep (the listed domains) */
    public function onlyFor(array $keys): self
    {
        return new self(array_intersect_key($this->results, array_flip($keys)), $this->lastNewProblemAt, $this->lastRunFinishedAt, $this->completedRuns);
    }

    public function withRunFinished(int $at): self
    {
        return new self($this->results, $this->lastNewProblemAt, $at, $this->completedRuns + 1);
    }

    /**
     * An ISO-8601 UTC time with milliseconds, never equal to the previous
     * marker (two new problems in one millisecond still give two markers).
     */
    public static function nextMarker(?string $previous, float $now): string
    {
        $ms = (int)floor($now * 1000);
        do {
            $marker = gmdate('Y-m-d\TH:i:s', intdiv($ms, 1000)) . sprintf('.%03dZ', $ms % 1000);
            $ms++;
        } while ($marker === $previous);
        return $marker;
    }
}
