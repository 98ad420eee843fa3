<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * app:check-certificates: checks every listed domain once, unless a check
 * runs already. Started by the server, it ends when the server ends.
 */
final class CheckCommand
{
    /** @param list<string> $args */
    public static function run(array $args): int
    {
        if ($args !== []) {
            throw new UsageError('app:check-certificates takes no options');
        }
        $paths = Paths::fromEnvironment();
        $paths->ensureDirectories();
        $runner = new CheckRunner($paths, CertificateChecker::fromEnvironment());
        $serverPid = ServerWatch::serverPidFromEnvironment();
        $watch = $serverPid === null ? null : ServerWatch::start($serverPid);
        try {
            if (!$runner->runIfIdle()) {
                Log::info('check: another check is running; it will go round once more');
            }
        } finally {
            $watch?->stop();
        }
        return 0;
    }
}
