<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** An HTTP response, sent through the SAPI by send(). */
final class Response
{
    private const SECURITY_HEADERS = [
        'X-Content-Type-Options' => 'nosniff',
        'Referrer-Policy' => 'same-origin',
        'X-Frame-Options' => 'DENY',
        'Content-Security-Policy' => "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; img-src 'self' data:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'",
    ];

    private const REASONS = [421 => 'Misdirected Request'];

    /** @param array<string, string> $headers */
    public function __construct(public readonly int $status, public readonly array $headers, public readonly string $body)
    {
    }

    public static function html(int $status, string $body): self
    {
        return new self($status, ['Content-Type' => 'text/html; charset=utf-8', 'Cache-Control' => 'no-store'], $body);
    }

    public static function text(int $status, string $body): self
    {
        return new self($status, ['Content-Type' => 'text/plain; charset=utf-8', 'Cache-Control' => 'no-store'], $body);
    }

    public static function json(array $value): self
    {
        $body = json_encode($value, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR) . "\n";
        return new self(200, ['Content-Type' => 'application/json', 'Cache-Control' => 'no-store'], $body);
    }

    /** 303 to a path on this server, so reloading the result page does not resend the form. */
    public static function redirect(string $path): self
    {
        return new self(303, ['Location' => $path, 'Content-Type' => 'text/plain; charset=utf-8', 'Cache-Control' => 'no-store'], "См. $path\n");
    }

    public static function asset(string $type, string $file): self
    {
        $body = @file_get_contents($file);
        if ($body === false) {
            return self::text(404, "Не найдено\n");
        }
        return new self(200, ['Content-Type' => $type, 'Cache-Control' => 'max-age=300'], $body);
    }

    public function send(bool $withBody): void
    {
        header_remove('X-Powered-By');
        if (isset(self::REASONS[$this->status])) {
            // The built-in server has no reason phrase for some codes.
            header('HTTP/1.1 ' . $this->status . ' ' . self::REASONS[$this->status]);
        }
        http_response_code($this->status);
        foreach ([...self::SECURITY_HEADERS, ...$this->headers] as $name => $value) {
            header("$name: $value");
        }
        header('Content-Length: ' . strlen($this->body));
        if ($withBody) {
            echo $this->body;
        }
    }
}
