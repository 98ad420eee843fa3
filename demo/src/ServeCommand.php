<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * app:serve-local-api --port-file <file>
 *
 * Writes the pid file and replaces this process with PHP's built-in web
 * server (single process, so the pid stays the one in the pid file and
 * SIGTERM ends it), which binds a free port on 127.0.0.1 itself and serves on
 * the socket it bound: no other program can take the port between a choice
 * and a bind. A short-lived helper reads which port that socket has from
 * /proc and writes it to the port file once the server listens. The server
 * logs no line per request (quiet mode); its own errors are logged.
 */
final class ServeCommand
{
    private const HOST = '127.0.0.1';
    private const READY_TIMEOUT_SECONDS = 30.0;

    /** @param list<string> $args */
    public static function run(array $args): int
    {
        $portFile = self::parsePortFile($args);
        $paths = Paths::fromEnvironment();
        $paths->ensureDirectories();
        Csrf::forDataDir($paths);

        $pid = getmypid();
        JsonFile::writeText($paths->pidFile(), $pid . "\n", 0666);

        $php = PHP_BINARY;
        $router = dirname(__DIR__) . '/public/router.php';
        $env = self::serverEnvironment();
        Log::info(sprintf('server: starting (pid %d, data directory %s)', $pid, $paths->dataDir));

        $caFile = getenv('NIMBEL_DEMO_CAFILE');
        if (is_string($caFile) && $caFile !== '' && !is_readable($caFile)) {
            Log::info("server: NIMBEL_DEMO_CAFILE $caFile is not readable; every chain will be reported as untrusted");
        }

        self::startPortReporter($pid, $portFile);

        $argv = [
            '-d', 'display_errors=stderr',
            '-d', 'log_errors=0',
            '-d', 'error_reporting=' . E_ALL,
            '-d', 'variables_order=EGPCS',
            '-d', 'output_buffering=0',
            '-q',
            '-S', self::HOST . ':0',
            '-t', dirname(__DIR__) . '/public',
            $router,
        ];
        pcntl_exec($php, $argv, $env);
        throw new \RuntimeException("cannot start $php: " . pcntl_strerror(pcntl_get_last_error()));
    }

    /** @param list<string> $args */
    private static function parsePortFile(array $args): string
    {
        $portFile = null;
        for ($i = 0; $i < count($args); $i++) {
            $arg = $args[$i];
            if ($arg === '--port-file') {
                if (!isset($args[$i + 1]) || $args[$i + 1] === '') {
                    throw new UsageError('--port-file needs a file name');
                }
                $portFile = $args[++$i];
            } elseif (str_starts_with($arg, '--port-file=')) {
                $portFile = substr($arg, strlen('--port-file='));
            } else {
                throw new UsageError("unknown option: $arg");
            }
        }
        if ($portFile === null || $portFile === '') {
            throw new UsageError('--port-file is required');
        }
        return $portFile;
    }

    /** The server's environment: ours, without the built-in server's worker switch. */
    private static function serverEnvironment(): array
    {
        $env = getenv();
        unset($env['PHP_CLI_SERVER_WORKERS']);
        return $env;
    }

    /**
     * Forks a detached helper (double fork, so nobody has to reap it; it stays
     * in the server's process group) that waits until the server listens and
     * then writes the port file. It gives up when the server process
     * disappears or after 30 s.
     */
    private static function startPortReporter(int $serverPid, string $portFile): void
    {
        $child = pcntl_fork();
        if ($child < 0) {
            throw new \RuntimeException('cannot start the port reporter: ' . pcntl_strerror(pcntl_get_last_error()));
        }
        if ($child > 0) {
            pcntl_waitpid($child, $status);
            return;
        }
        $grandchild = pcntl_fork();
        if ($grandchild !== 0) {
            if ($grandchild < 0) {
                Log::info('server: cannot start the port reporter: ' . pcntl_strerror(pcntl_get_last_error()));
            }
            exit(0);
        }
        $deadline = microtime(true) + self::READY_TIMEOUT_SECONDS;
        while (microtime(true) < $deadline) {
            if (!posix_kill($serverPid, 0)) {
                exit(1);
            }
            $port = ListeningPort::of($serverPid, self::HOST);
            if ($port !== null) {
                try {
                    self::writePortFile($portFile, $port);
                    Log::info(sprintf('server: listening on http://%s:%d/, port written to %s', self::HOST, $port, $portFile));
                    exit(0);
                } catch (\Throwable $e) {
                    Log::info('server: ' . $e->getMessage());
                    exit(1);
                }
            }
            usleep(20_000);
        }
        Log::info('server: not listening after 30 s');
        exit(1);
    }

    private static function writePortFile(string $portFile, int $port): void
    {
        JsonFile::writeText($portFile, $port . "\n", 0666);
    }
}
