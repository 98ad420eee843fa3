<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Starts "artisan app:check-certificates" in the background from a web
 * request, so that the request returns at once.
 *
 * The worker stays in the server's process group (a SIGTERM or SIGKILL to
 * the group ends it too) but is not the server's child: a short-lived bash
 * closes every inherited descriptor above 2 (the built-in server's listening
 * and client sockets are not close-on-exec, and a worker holding the client
 * socket would keep the response open), starts the worker with "&" and
 * exits; the request reaps that bash at once. The worker ends when the
 * server does, however the server ends (ServerWatch).
 */
final class BackgroundCheck
{
    public const DEFAULT_INTERVAL_SECONDS = 900;

    /** Asks for a check; a running check goes round once more instead. */
    public static function request(Paths $paths): void
    {
        @touch($paths->checkRequestFile());
        self::spawn();
    }

    /**
     * Starts a check when the results are stale: some listed domain has none
     * yet, or the last run finished longer ago than the interval
     * (NIMBEL_DEMO_CHECK_INTERVAL seconds, default 900).
     */
    public static function startIfStale(Paths $paths, DomainList $domains, MonitorState $state): bool
    {
        if ($domains->domains === [] || CheckRunner::isRunning($paths)) {
            return false;
        }
        $missing = false;
        foreach ($domains->domains as $domain) {
            if ($state->result($domain) === null) {
                $missing = true;
                break;
            }
        }
        $finished = $state->lastRunFinishedAt;
        $stale = $finished === null || time() - $finished >= self::interval();
        if (!$missing && !$stale) {
            return false;
        }
        Log::info('check: results are ' . ($missing ? 'missing for a domain' : 'older than ' . self::interval() . ' s') . ', starting a check in the background');
        self::spawn();
        return true;
    }

    public static function interval(): int
    {
        $value = getenv('NIMBEL_DEMO_CHECK_INTERVAL');
        if (is_string($value) && preg_match('/^\d+$/', $value) === 1 && (int)$value > 0) {
            return (int)$value;
        }
        return self::DEFAULT_INTERVAL_SECONDS;
    }

    private static function spawn(): void
    {
        $close = '';
        foreach (@scandir('/proc/self/fd') ?: [] as $fd) {
            if (ctype_digit($fd) && (int)$fd > 2) {
                $close .= ' ' . (int)$fd . '>&-';
            }
        }
        $script = 'exec' . $close . ' </dev/null; "$0" "$@" &';
        $command = ['/bin/bash', '-c', $script, PHP_BINARY, dirname(__DIR__) . '/artisan', 'app:check-certificates'];
        // An empty descriptor list: bash inherits stdout and stderr, which
        // are the server's log. The worker is told whose it is, so that it
        // ends with the server (ServerWatch).
        $env = getenv();
        $env['NIMBEL_DEMO_SERVER_PID'] = (string)getmypid();
        $process = @proc_open($command, [], $pipes, dirname(__DIR__), $env);
        if ($process === false) {
            Log::info('check: cannot start the background check: ' . Paths::lastError());
            return;
        }
        proc_close($process);
    }
}
