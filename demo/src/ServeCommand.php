<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * app:serve-local-api --port-file <file>
 *
 * Finds a free port on 127.0.0.1, writes the pid file, and replaces this
 * process with PHP's built-in web server (single process, so the pid stays
 * the one in the pid file and SIGTERM ends it). A short-lived helper writes
 * the port file once the server accepts connections.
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

        $port = self::findFreePort();
        $pid = getmypid();
        JsonFile::writeText($paths->pidFile(), $pid . "\n", 0666);

        $php = PHP_BINARY;
        $router = dirname(__DIR__) . '/public/router.php';
        $env = self::serverEnvironment();
        Log::info(sprintf('server: starting on http://%s:%d/ (pid %d, data directory %s)', self::HOST, $port, $pid, $paths->dataDir));

        $caFile = getenv('NIMBEL_DEMO_CAFILE');
        if (is_string($caFile) && $caFile !== '' && !is_readable($caFile)) {
            Log::info("server: NIMBEL_DEMO_CAFILE $caFile is not readable; every chain will be reported as untrusted");
        }

        self::startPortReporter($pid, $port, $portFile);

        $argv = [
            '-d', 'display_errors=stderr',
            '-d', 'log_errors=0',
            '-d', 'error_reporting=' . E_ALL,
            '-d', 'variables_order=EGPCS',
            '-d', 'output_buffering=0',
            '-S', self::HOST . ':' . $port,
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

    /** Binds port 0 once to let the kernel name a free port. */
    private static function findFreePort(): int
    {
        $server = @stream_socket_server('tcp://' . self::HOST . ':0', $errno, $errstr);
        if ($server === false) {
            throw new \RuntimeException("cannot bind a port on " . self::HOST . ": $errstr");
        }
        $name = stream_socket_get_name($server, false);
        fclose($server);
        $port = (int)substr((string)$name, strrpos((string)$name, ':') + 1);
        if ($port <= 0 || $port > 65535) {
            throw new \RuntimeException("unexpected socket name: $name");
        }
        return $port;
    }

    /** The server's environment: ours, without the built-in server's worker switch. */
    private static function serverEnvironment(): array
    {
        $env = getenv();
        unset($env['PHP_CLI_SERVER_WORKERS']);
        return $env;
    }

    /**
     * Forks a detached helper (double fork, so nobody has to reap it) that
     * waits until the server accepts connections and then writes the port
     * file. It gives up when the server process disappears or after 30 s.
     */
    private static function startPortReporter(int $serverPid, int $port, string $portFile): void
    {
        $child = pcntl_fork();
        if ($child < 0) {
            // Without a helper, report the port at once: the reader retries
            // its connection until the server listens.
            self::writePortFile($portFile, $port);
            return;
        }
        if ($child > 0) {
            pcntl_waitpid($child, $status);
            return;
        }
        $grandchild = pcntl_fork();
        if ($grandchild !== 0) {
            if ($grandchild < 0) {
                self::writePortFile($portFile, $port);
            }
            exit(0);
        }
        $deadline = microtime(true) + self::READY_TIMEOUT_SECONDS;
        while (microtime(true) < $deadline) {
            if (!posix_kill($serverPid, 0)) {
                exit(1);
            }
            $probe = @stream_socket_client('tcp://' . self::HOST . ':' . $port, $errno, $errstr, 1.0);
            if ($probe !== false) {
                fclose($probe);
                try {
                    self::writePortFile($portFile, $port);
                    Log::info("server: listening, port $port written to $portFile");
                    exit(0);
                } catch (\Throwable $e) {
                    Log::info('server: ' . $e->getMessage());
                    exit(1);
                }
            }
            usleep(50_000);
        }
        Log::info("server: not accepting connections on port $port after 30 s");
        exit(1);
    }

    private static function writePortFile(string $portFile, int $port): void
    {
        JsonFile::writeText($portFile, $port . "\n", 0666);
    }
}
