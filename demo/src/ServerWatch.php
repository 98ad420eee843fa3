<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Ends a background check once the server that started it has ended,
 * however it ended (SIGTERM to the server alone, SIGKILL, a crash). A check
 * waits up to 5 s for each handshake; without this, a worker that outlived
 * its server went on through every listed domain, keeping the server's log
 * open (whoever reads it saw no end) and the check lock held.
 *
 * A forked watcher looks at the server every 50 ms and sends the worker
 * SIGTERM when the server is gone or a zombie. It ends with the worker.
 */
final class ServerWatch
{
    private const INTERVAL_MICROSECONDS = 50_000;

    private function __construct(private readonly int $watcher)
    {
    }

    /** The server's pid, as BackgroundCheck hands it to the worker; null when run by hand. */
    public static function serverPidFromEnvironment(): ?int
    {
        $value = getenv('NIMBEL_DEMO_SERVER_PID');
        return is_string($value) && preg_match('/^[1-9]\d*$/', $value) === 1 ? (int)$value : null;
    }

    public static function start(int $serverPid): ?self
    {
        $worker = getmypid();
        $watcher = pcntl_fork();
        if ($watcher < 0) {
            Log::info('check: cannot watch the server: ' . pcntl_strerror(pcntl_get_last_error()));
            return null;
        }
        if ($watcher > 0) {
            return new self($watcher);
        }
        while (posix_getppid() === $worker) {
            if (!self::alive($serverPid)) {
                // The signal first: the log may have no reader any more.
                posix_kill($worker, SIGTERM);
                Log::info("check: the server (pid $serverPid) has ended; the check stops");
                break;
            }
            usleep(self::INTERVAL_MICROSECONDS);
        }
        // Nothing of the worker's (its lock, its files) is the watcher's to
        // close: it leaves without PHP's shutdown.
        posix_kill(getmypid(), SIGKILL);
        exit(0);
    }

    public function stop(): void
    {
        posix_kill($this->watcher, SIGKILL);
        pcntl_waitpid($this->watcher, $status);
    }

    private static function alive(int $pid): bool
    {
        $stat = @file_get_contents("/proc/$pid/stat");
        if ($stat === false) {
            return false;
        }
        $end = strrpos($stat, ')');
        $state = $end === false ? '' : substr($stat, $end + 2, 1);
        return $state !== 'Z' && $state !== 'X';
    }
}
