<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** User settings shown on the page: alert sound and the demonstration release offer. */
final class Settings
{
    public const DEFAULT_RELEASE_VERSION = '0.3.0';
    public const MAX_VERSION_LENGTH = 64;

    public function __construct(
        public readonly bool $soundEnabled = true,
        public readonly bool $releaseOffered = false,
        public readonly string $releaseVersion = self::DEFAULT_RELEASE_VERSION,
    ) {
    }

    public static function load(Paths $paths): self
    {
        $data = JsonFile::read($paths->settingsFile(), []);
        $version = $data['release_version'] ?? null;
        return new self(
            is_bool($data['notifications_sound_enabled'] ?? null) ? $data['notifications_sound_enabled'] : true,
            is_bool($data['release_offered'] ?? null) ? $data['release_offered'] : false,
            is_string($version) && self::normalizeVersion($version) !== null ? $version : self::DEFAULT_RELEASE_VERSION,
        );
    }

    public function save(Paths $paths): void
    {
        JsonFile::write($paths->settingsFile(), [
            'notifications_sound_enabled' => $this->soundEnabled,
            'release_offered' => $this->releaseOffered,
            'release_version' => $this->releaseVersion,
        ]);
    }

    public function withSound(bool $enabled): self
    {
        return new self($enabled, $this->releaseOffered, $this->releaseVersion);
    }

    public function withRelease(bool $offered, string $version): self
    {
        return new self($this->soundEnabled, $offered, $version);
    }

    /**
     * A version as typed on the page: trimmed, 1..64 printable characters of
     * valid UTF-8. Returns null when it is not acceptable.
     */
    public static function normalizeVersion(string $text): ?string
    {
        $version = trim($text);
        if ($version === '' || strlen($version) > self::MAX_VERSION_LENGTH) {
            return null;
        }
        if (preg_match('/^[^\p{C}]+$/u', $version) !== 1) {
            return null;
        }
        return $version;
    }
}
