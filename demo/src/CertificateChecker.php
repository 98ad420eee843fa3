<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Checks one domain's TLS certificate with PHP's OpenSSL streams.
 *
 * Three handshakes tell the outcomes apart: one without any verification
 * captures the certificate (failure: unreachable); one that verifies only
 * the host name (failure: name mismatch); one that verifies only the chain
 * against the CA store (failure: untrusted). Dates come from the captured
 * certificate, so an expired certificate is reported as expired even though
 * its chain no longer verifies.
 */
final class CertificateChecker
{
    public const EXPIRY_WARNING_DAYS = 14;
    public const CONNECT_TIMEOUT_SECONDS = 5.0;

    public function __construct(
        private readonly ?string $caFile = null,
        private readonly float $timeout = self::CONNECT_TIMEOUT_SECONDS,
    ) {
    }

    /** CA file from NIMBEL_DEMO_CAFILE, else the system store. */
    public static function fromEnvironment(): self
    {
        $caFile = getenv('NIMBEL_DEMO_CAFILE');
        return new self(is_string($caFile) && $caFile !== '' ? $caFile : null);
    }

    public function check(Domain $domain, ?int $now = null): CheckResult
    {
        $now ??= time();
        [$stream, $error] = $this->connect($domain, verifyPeer: false, verifyName: false);
        if ($stream === null) {
            return new CheckResult(CheckResult::UNREACHABLE, 'соединение не установлено: ' . $error, $now);
        }
        $params = stream_context_get_params($stream);
        fclose($stream);
        $certificate = $params['options']['ssl']['peer_certificate'] ?? null;
        $info = $certificate === null ? false : openssl_x509_parse($certificate);
        if ($info === false) {
            return new CheckResult(CheckResult::UNREACHABLE, 'сервер не предъявил сертификат', $now);
        }

        $subject = self::describeName($info['subject'] ?? []);
        $names = self::subjectAltNames($info);
        $commonName = $info['subject']['CN'] ?? null;
        if ($names !== '' && $names !== $commonName) {
            $subject .= ' (' . $names . ')';
        }
        $issuer = self::describeName($info['issuer'] ?? []);
        $validFrom = is_int($info['validFrom_time_t'] ?? null) ? $info['validFrom_time_t'] : null;
        $validTo = is_int($info['validTo_time_t'] ?? null) ? $info['validTo_time_t'] : null;
        $result = static fn(string $status, string $detail, string $diagnostic = '') => new CheckResult($status, $detail, $now, $subject, $issuer, $validFrom, $validTo, $diagnostic);

        if ($validTo !== null && $validTo <= $now) {
            return $result(CheckResult::EXPIRED, 'срок действия истёк ' . gmdate('Y-m-d H:i', $validTo) . ' UTC');
        }
        if ($validFrom !== null && $validFrom > $now) {
            return $result(CheckResult::UNTRUSTED, 'срок действия начнётся только ' . gmdate('Y-m-d H:i', $validFrom) . ' UTC');
        }

        [$stream, $error] = $this->connect($domain, verifyPeer: false, verifyName: true);
        if ($stream === null) {
            return $result(CheckResult::NAME_MISMATCH, 'сертификат выдан не для ' . $domain->host, $error);
        }
        fclose($stream);

        [$stream, $error] = $this->connect($domain, verifyPeer: true, verifyName: false);
        if ($stream === null) {
            $selfSigned = ($info['subject'] ?? null) == ($info['issuer'] ?? null);
            return $result(
                CheckResult::UNTRUSTED,
                $selfSigned ? 'самоподписанный сертификат' : 'цепочка не ведёт к доверенному центру сертификации',
                $error,
            );
        }
        fclose($stream);

        $daysLeft = $validTo === null ? 0 : (int)ceil(($validTo - $now) / 86400);
        if ($validTo !== null && $validTo - $now < self::EXPIRY_WARNING_DAYS * 86400) {
            return $result(CheckResult::EXPIRING, "истекает через $daysLeft дн.");
        }
        return $result(CheckResult::OK, $validTo === null ? 'сертификат в порядке' : "действителен ещё $daysLeft дн.");
    }

    /**
     * Opens a TLS connection; returns [stream, ''] or [null, reason].
     * Warnings PHP raises on the way are collected as the reason.
     *
     * @return array{0: resource|null, 1: string}
     */
    private function connect(Domain $domain, bool $verifyPeer, bool $verifyName): array
    {
        $ssl = [
            'peer_name' => $domain->host,
            'SNI_enabled' => !$domain->isIpAddress(),
            'verify_peer' => $verifyPeer,
            'verify_peer_name' => $verifyName,
            'allow_self_signed' => false,
            'capture_peer_cert' => true,
            'disable_compression' => true,
        ];
        if ($verifyPeer && $this->caFile !== null) {
            $ssl['cafile'] = $this->caFile;
        }
        $context = stream_context_create(['ssl' => $ssl]);
        $warnings = [];
        set_error_handler(static function (int $no, string $message) use (&$warnings): bool {
            $warnings[] = preg_replace('/^stream_socket_client\(\): /', '', $message);
            return true;
        });
        try {
            $stream = stream_socket_client(
                'ssl://' . $domain->hostForAddress() . ':' . $domain->port,
                $errno,
                $errstr,
                $this->timeout,
                STREAM_CLIENT_CONNECT,
                $context,
            );
        } finally {
            restore_error_handler();
        }
        if ($stream !== false) {
            return [$stream, ''];
        }
        $reason = $errno !== 0 && $errstr !== '' ? $errstr : self::summarize($warnings);
        return [null, Log::toUtf8($reason)];
    }

    /** Picks the informative part of PHP's OpenSSL warnings. */
    private static function summarize(array $warnings): string
    {
        $parts = [];
        foreach ($warnings as $warning) {
            if (preg_match('/OpenSSL Error messages:\s*(.*)$/s', $warning, $m) === 1) {
                $parts[] = trim($m[1]);
            } elseif (preg_match('/^Peer certificate CN=`([^\']*)\' did not match expected CN=`([^\']*)\'/', $warning, $m) === 1) {
                $parts[] = "в сертификате «{$m[1]}»";
            } elseif (str_contains($warning, 'Failed to enable crypto')) {
                continue;
            } elseif (str_starts_with($warning, 'Unable to connect to ')) {
                if (preg_match('/\((.+)\)$/', $warning, $m) === 1 && $m[1] !== 'Unknown error') {
                    $parts[] = $m[1];
                }
            } else {
                $parts[] = trim($warning);
            }
        }
        return $parts === [] ? 'TLS-соединение не установлено' : implode('; ', array_unique($parts));
    }

    private static function describeName(array $name): string
    {
        foreach (['CN', 'O', 'OU'] as $field) {
            if (isset($name[$field])) {
                $value = is_array($name[$field]) ? implode(', ', $name[$field]) : (string)$name[$field];
                if ($field === 'CN' && isset($name['O']) && is_string($name['O'])) {
                    $value .= ' / ' . $name['O'];
                }
                return Log::toUtf8($value);
            }
        }
        return '—';
    }

    private static function subjectAltNames(array $info): string
    {
        $san = $info['extensions']['subjectAltName'] ?? '';
        if (!is_string($san) || $san === '') {
            return '';
        }
        $names = array_map('trim', explode(',', $san));
        $names = array_map(static fn(string $n) => preg_replace('/^(DNS|IP Address):/', '', $n), $names);
        if (count($names) > 6) {
            $names = [...array_slice($names, 0, 6), '…'];
        }
        return Log::toUtf8(implode(', ', $names));
    }
}
