<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** JSON documents on disk, replaced atomically (temporary file + rename). */
final class JsonFile
{
    /** Returns the decoded document, or $default when the file is absent or unreadable. */
    public static function read(string $path, array $default): array
    {
        $text = @file_get_contents($path);
        if ($text === false || $text === '') {
            return $default;
        }
        try {
            $value = json_decode($text, true, 64, JSON_THROW_ON_ERROR);
        } catch (\JsonException $e) {
            // Keep the damaged file for inspection; the next write replaces it.
            @copy($path, $path . '.damaged');
            Log::info("storage: ignoring damaged file $path (copy kept as $path.damaged): " . $e->getMessage());
            return $default;
        }
        return is_array($value) ? $value : $default;
    }

    public static function write(string $path, array $value): void
    {
        $text = json_encode($value, JSON_PRETTY_PRINT | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR) . "\n";
        self::writeText($path, $text, 0666);
    }

    /** Writes $text to a temporary file beside $path, syncs it and renames it over $path. */
    public static function writeText(string $path, string $text, int $mode): void
    {
        $tmp = sprintf('%s.tmp-%d-%s', $path, getmypid(), bin2hex(random_bytes(4)));
        $stream = @fopen($tmp, 'xb');
        if ($stream === false) {
            throw new \RuntimeException("cannot write $path: " . Paths::lastError());
        }
        try {
            @chmod($tmp, $mode & ~umask());
            $ok = fwrite($stream, $text) === strlen($text) && fflush($stream);
            if ($ok && function_exists('fsync')) {
                $ok = fsync($stream);
            }
        } finally {
            fclose($stream);
        }
        if (!$ok || !@rename($tmp, $path)) {
            $message = Paths::lastError();
            @unlink($tmp);
            throw new \RuntimeException("cannot write $path: $message");
        }
    }
}
