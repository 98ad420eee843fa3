<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Form tokens bound to a random secret kept in the data directory
 * (storage/app/secret, mode 0600). Another site cannot read the token from
 * our pages, so it cannot forge our forms.
 */
final class Csrf
{
    public function __construct(private readonly string $secret)
    {
    }

    /** Loads the secret, creating it on first use. */
    public static function forDataDir(Paths $paths): self
    {
        $file = $paths->secretFile();
        $secret = @file_get_contents($file);
        if (!is_string($secret) || strlen(trim($secret)) < 32) {
            $umask = umask(0077);
            $stream = @fopen($file, 'xb');
            umask($umask);
            if ($stream !== false) {
                fwrite($stream, bin2hex(random_bytes(32)) . "\n");
                fflush($stream);
                fclose($stream);
            }
            // Whoever created it first wins; read what is there now.
            $secret = @file_get_contents($file);
            if (!is_string($secret) || strlen(trim($secret)) < 32) {
                throw new \RuntimeException("cannot create the form secret $file: " . Paths::lastError());
            }
        }
        return new self(trim($secret));
    }

    public function token(): string
    {
        return hash_hmac('sha256', 'nimbel-demo-form', $this->secret);
    }

    public function isValid(mixed $token): bool
    {
        return is_string($token) && hash_equals($this->token(), $token);
    }
}
