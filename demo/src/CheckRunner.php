<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Checks every listed domain, one at a time, recording each result as soon
 * as it is known. Only one run at a time: the run holds an exclusive flock on
 * storage/runtime/check.lock; a request made while it runs (the request file)
 * makes it go round once more.
 */
final class CheckRunner
{
    public function __construct(private readonly Paths $paths, private readonly CertificateChecker $checker)
    {
    }

    /** Returns false when another run holds the lock. */
    public function runIfIdle(): bool
    {
        $lock = @fopen($this->paths->checkLock(), 'c');
        if ($lock === false) {
            throw new \RuntimeException('cannot open ' . $this->paths->checkLock() . ': ' . Paths::lastError());
        }
        try {
            if (!flock($lock, LOCK_EX | LOCK_NB)) {
                return false;
            }
            do {
                @unlink($this->paths->checkRequestFile());
                $this->runOnce();
                clearstatcache();
            } while (file_exists($this->paths->checkRequestFile()));
            return true;
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    /** Whether a run holds the lock now. */
    public static function isRunning(Paths $paths): bool
    {
        $lock = @fopen($paths->checkLock(), 'c');
        if ($lock === false) {
            return false;
        }
        $free = flock($lock, LOCK_SH | LOCK_NB);
        if ($free) {
            flock($lock, LOCK_UN);
        }
        fclose($lock);
        return !$free;
    }

    private function runOnce(): void
    {
        $domains = DomainList::load($this->paths);
        Log::info(sprintf('check: starting, %d domain(s)', count($domains->domains)));
        $problems = 0;
        foreach ($domains->domains as $domain) {
            $result = $this->checker->check($domain);
            if ($result->isProblem()) {
                $problems++;
            }
            $this->record($domain, $result);
        }
        MonitorState::update($this->paths, function (MonitorState $state): MonitorState {
            return $state->onlyFor(DomainList::load($this->paths)->keys())->withRunFinished(time());
        });
        Log::info(sprintf('check: finished, %d domain(s), %d with problems', count($domains->domains), $problems));
    }

    private function record(Domain $domain, CheckResult $result): void
    {
        $line = sprintf('check: %s %s', $domain->key(), $result->status);
        if ($result->validTo !== null) {
            $line .= ', expires ' . gmdate('Y-m-d', $result->validTo);
        }
        $details = array_filter([$result->detail, $result->diagnostic], static fn(string $s) => $s !== '');
        if ($details !== []) {
            $line .= ' (' . implode(': ', $details) . ')';
        }
        Log::info($line);

        $before = null;
        $after = MonitorState::update($this->paths, function (MonitorState $state) use ($domain, $result, &$before): MonitorState {
            $before = $state;
            // A domain removed while it was being checked gets no result.
            if (DomainList::load($this->paths)->find($domain->key()) === null) {
                return $state;
            }
            return $state->withResult($domain->key(), $result, microtime(true));
        });
        $previous = $before?->result($domain);
        if ($previous !== null && $previous->status !== $result->status) {
            Log::info(sprintf('state: %s changed from %s to %s', $domain->key(), $previous->status, $result->status));
        }
        if ($after->lastNewProblemAt !== $before?->lastNewProblemAt) {
            Log::info(sprintf('state: new problem on %s (%s), last_new_problem_at=%s', $domain->key(), $result->status, $after->lastNewProblemAt));
        }
    }
}
