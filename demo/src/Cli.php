<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** Dispatches the artisan commands. */
final class Cli
{
    private const USAGE = "usage: php artisan app:serve-local-api --port-file <file>\n"
        . "       php artisan app:check-certificates\n";

    /** @param list<string> $args the arguments after the script name */
    public static function main(array $args): int
    {
        $command = $args[0] ?? '';
        try {
            switch ($command) {
                case 'app:serve-local-api':
                    return ServeCommand::run(array_slice($args, 1));
                case 'app:check-certificates':
                    return CheckCommand::run(array_slice($args, 1));
                case 'help':
                case '--help':
                case '-h':
                    fwrite(STDOUT, self::USAGE);
                    return 0;
                default:
                    fwrite(STDERR, ($command === '' ? 'no command given' : "unknown command: $command") . "\n" . self::USAGE);
                    return 64;
            }
        } catch (UsageError $e) {
            fwrite(STDERR, $e->getMessage() . "\n" . self::USAGE);
            return 64;
        } catch (\Throwable $e) {
            fwrite(STDERR, "error: " . Log::toUtf8($e->getMessage()) . "\n");
            return 1;
        }
    }
}

final class UsageError extends \RuntimeException
{
}
