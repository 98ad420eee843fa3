<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * One UTF-8 text line per event on standard output. Under the built-in web
 * server, echo goes to the HTTP response, so the process's fd 1 is written
 * directly.
 */
final class Log
{
    /** @var resource|null */
    private static $out = null;

    public static function info(string $message): void
    {
        self::write($message);
    }

    private static function write(string $message): void
    {
        if (self::$out === null) {
            $stream = @fopen('php://stdout', 'wb');
            if ($stream === false) {
                return;
            }
            self::$out = $stream;
        }
        // One line per call: embedded line breaks would split an entry.
        $line = str_replace(["\r", "\n"], ' ', self::toUtf8($message));
        @fwrite(self::$out, gmdate('Y-m-d\TH:i:s\Z') . ' ' . $line . "\n");
        @fflush(self::$out);
    }

    public static function toUtf8(string $text): string
    {
        if (preg_match('//u', $text) === 1) {
            return $text;
        }
        // Bytes that are not UTF-8 (an OpenSSL message in another locale, say)
        // are read as Latin-1 so that the line stays valid text.
        $converted = @iconv('ISO-8859-1', 'UTF-8', $text);
        return $converted === false ? '?' : $converted;
    }
}
