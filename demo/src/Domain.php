<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** A watched TLS endpoint: host name or IP address and TCP port. */
final class Domain
{
    public const DEFAULT_PORT = 443;

    public function __construct(public readonly string $host, public readonly int $port)
    {
    }

    /** Identifies the domain in storage and forms: "host:port" ("[v6]:port" for IPv6). */
    public function key(): string
    {
        return $this->hostForAddress() . ':' . $this->port;
    }

    /** The name shown to people: the host, with the port when it is not 443. */
    public function label(): string
    {
        return $this->port === self::DEFAULT_PORT ? $this->host : $this->key();
    }

    public function hostForAddress(): string
    {
        return str_contains($this->host, ':') ? '[' . $this->host . ']' : $this->host;
    }

    public function isIpAddress(): bool
    {
        return filter_var($this->host, FILTER_VALIDATE_IP) !== false;
    }

    public function toArray(): array
    {
        return ['host' => $this->host, 'port' => $this->port];
    }

    public static function fromArray(mixed $data): ?self
    {
        if (!is_array($data) || !is_string($data['host'] ?? null) || !is_int($data['port'] ?? null)) {
            return null;
        }
        try {
            return self::parse($data['host'], (string)$data['port']);
        } catch (InputError) {
            return null;
        }
    }

    /**
     * Reads what a user typed: a host name, IPv4 or IPv6 address, optionally
     * with a scheme, a ":port" and a path (so a pasted https://host:8443/x
     * works), and an optional separate port field.
     *
     * @throws InputError with a message code for the page
     */
    public static function parse(string $hostInput, string $portInput): self
    {
        $text = strtolower(trim($hostInput));
        $text = preg_replace('#^[a-z][a-z0-9+.-]*://#', '', $text) ?? '';
        $text = preg_replace('#[/?\#].*$#s', '', $text) ?? '';
        if (str_contains($text, '@')) {
            $text = substr($text, strrpos($text, '@') + 1);
        }
        $portFromHost = null;
        if (preg_match('/^\[([0-9a-f:.]+)\](?::(\d*))?$/', $text, $m) === 1) {
            $host = $m[1];
            $portFromHost = ($m[2] ?? '') !== '' ? $m[2] : null;
            if (filter_var($host, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) === false) {
                throw new InputError('invalid_host');
            }
        } elseif (substr_count($text, ':') === 1) {
            [$host, $portFromHost] = explode(':', $text, 2);
        } else {
            $host = $text;
        }
        $host = rtrim($host, '.');
        if ($host === '') {
            throw new InputError('invalid_host');
        }
        if (preg_match('/[^\x00-\x7f]/', $host) === 1) {
            throw new InputError('idn_host');
        }
        if (filter_var($host, FILTER_VALIDATE_IP) === false) {
            $isName = strlen($host) <= 253
                && preg_match('/^[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?(?:\.[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?)*$/', $host) === 1
                && preg_match('/^[0-9.]+$/', $host) !== 1;
            if (!$isName) {
                throw new InputError('invalid_host');
            }
        }

        $portText = trim($portInput);
        if ($portText !== '' && $portFromHost !== null && $portFromHost !== '' && (int)$portFromHost !== (int)$portText) {
            throw new InputError('port_conflict');
        }
        if ($portText === '') {
            $portText = $portFromHost ?? '';
        }
        $port = self::DEFAULT_PORT;
        if ($portText !== '') {
            if (preg_match('/^\d{1,5}$/', $portText) !== 1 || (int)$portText < 1 || (int)$portText > 65535) {
                throw new InputError('invalid_port');
            }
            $port = (int)$portText;
        }
        return new self($host, $port);
    }
}

/** Bad user input; the message is a code the page turns into text. */
final class InputError extends \RuntimeException
{
}
