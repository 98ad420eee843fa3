<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** The record served at /api/tray-status, for the desktop shell's tray. */
final class TrayStatus
{
    public const DEFAULT_TARGET = 'linux-x86_64-deb';

    public static function build(DomainList $domains, MonitorState $state, Settings $settings, string $origin): array
    {
        $problemDomains = [];
        foreach ($domains->domains as $domain) {
            $result = $state->result($domain);
            if ($result !== null && $result->isProblem()) {
                $problemDomains[] = $domain->label();
            }
        }
        return [
            'has_problems' => $problemDomains !== [],
            'problem_domains' => $problemDomains,
            'last_new_problem_at' => $state->lastNewProblemAt,
            'notifications_sound_enabled' => $settings->soundEnabled,
            'release' => $settings->releaseOffered ? self::release($settings, $origin) : null,
        ];
    }

    public static function releaseTarget(): string
    {
        $target = getenv('NIMBEL_RELEASE_TARGET');
        return is_string($target) && trim($target) !== '' ? $target : self::DEFAULT_TARGET;
    }

    public static function installedVersion(): ?string
    {
        $version = getenv('NIMBEL_APP_VERSION');
        return is_string($version) && $version !== '' ? $version : null;
    }

    private static function release(Settings $settings, string $origin): array
    {
        return [
            'target' => self::releaseTarget(),
            'version' => $settings->releaseVersion,
            'installed_version' => self::installedVersion(),
            'release_url' => $origin . '/release',
        ];
    }
}
