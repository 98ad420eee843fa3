<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Where the server keeps its state: everything lives under
 * $NIMBEL_DATA_DIR/storage.
 */
final class Paths
{
    public function __construct(public readonly string $dataDir)
    {
    }

    /** Reads NIMBEL_DATA_DIR; throws when it is missing or relative. */
    public static function fromEnvironment(): self
    {
        $dir = getenv('NIMBEL_DATA_DIR');
        if (!is_string($dir) || $dir === '') {
            throw new \RuntimeException('NIMBEL_DATA_DIR is not set');
        }
        if ($dir[0] !== '/') {
            throw new \RuntimeException("NIMBEL_DATA_DIR is not an absolute path: $dir");
        }
        return new self(rtrim($dir, '/') === '' ? '/' : rtrim($dir, '/'));
    }

    public function storage(): string
    {
        return $this->dataDir . '/storage';
    }

    public function runtime(): string
    {
        return $this->storage() . '/runtime';
    }

    public function app(): string
    {
        return $this->storage() . '/app';
    }

    public function pidFile(): string
    {
        return $this->runtime() . '/server.pid';
    }

    public function domainsFile(): string
    {
        return $this->app() . '/domains.json';
    }

    public function settingsFile(): string
    {
        return $this->app() . '/settings.json';
    }

    public function monitorFile(): string
    {
        return $this->app() . '/monitor.json';
    }

    public function secretFile(): string
    {
        return $this->app() . '/secret';
    }

    /** Held by the one certificate check that may run at a time. */
    public function checkLock(): string
    {
        return $this->runtime() . '/check.lock';
    }

    /** Serialises read-modify-write cycles of the monitor file. */
    public function monitorLock(): string
    {
        return $this->runtime() . '/monitor.lock';
    }

    /** Touched when a check is asked for while one is running. */
    public function checkRequestFile(): string
    {
        return $this->runtime() . '/check.requested';
    }

    /** Creates storage/, storage/app and storage/runtime as needed. */
    public function ensureDirectories(): void
    {
        foreach ([$this->storage(), $this->app(), $this->runtime()] as $dir) {
            if (!is_dir($dir) && !@mkdir($dir, 0777, true) && !is_dir($dir)) {
                throw new \RuntimeException("cannot create directory $dir: " . self::lastError());
            }
        }
    }

    public static function lastError(): string
    {
        $error = error_get_last();
        return $error === null ? 'unknown error' : $error['message'];
    }
}
