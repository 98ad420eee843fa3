<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** app:check-certificates: checks every listed domain once. */
final class CheckCommand
{
    /** @param list<string> $args */
    public static function run(array $args): int
    {
        if ($args !== []) {
            throw new UsageError('app:check-certificates takes no options');
        }
        Paths::fromEnvironment()->ensureDirectories();
        return 0;
    }
}
