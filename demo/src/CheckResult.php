<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** The outcome of one certificate check of one domain. */
final class CheckResult
{
    public const OK = 'ok';
    public const EXPIRING = 'expiring';
    public const EXPIRED = 'expired';
    public const NAME_MISMATCH = 'name_mismatch';
    public const UNTRUSTED = 'untrusted';
    public const UNREACHABLE = 'unreachable';

    public const STATUSES = [self::OK, self::EXPIRING, self::EXPIRED, self::NAME_MISMATCH, self::UNTRUSTED, self::UNREACHABLE];

    public function __construct(
        public readonly string $status,
        public readonly string $detail,
        public readonly int $checkedAt,
        public readonly ?string $subject = null,
        public readonly ?string $issuer = null,
        public readonly ?int $validFrom = null,
        public readonly ?int $validTo = null,
        /** Technical reason for the log (OpenSSL's words); not stored. */
        public readonly string $diagnostic = '',
    ) {
    }

    public function isProblem(): bool
    {
        return $this->status !== self::OK;
    }

    public function toArray(): array
    {
        return [
            'status' => $this->status,
            'detail' => $this->detail,
            'checked_at' => $this->checkedAt,
            'subject' => $this->subject,
            'issuer' => $this->issuer,
            'valid_from' => $this->validFrom,
            'valid_to' => $this->validTo,
        ];
    }

    public static function fromArray(mixed $data): ?self
    {
        if (!is_array($data) || !in_array($data['status'] ?? null, self::STATUSES, true) || !is_int($data['checked_at'] ?? null)) {
            return null;
        }
        $string = static fn($v) => is_string($v) ? $v : null;
        $int = static fn($v) => is_int($v) ? $v : null;
        return new self(
            $data['status'],
            is_string($data['detail'] ?? null) ? $data['detail'] : '',
            $data['checked_at'],
            $string($data['subject'] ?? null),
            $string($data['issuer'] ?? null),
            $int($data['valid_from'] ?? null),
            $int($data['valid_to'] ?? null),
        );
    }
}
