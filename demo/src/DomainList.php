<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** The watched domains, in the order they were added (storage/app/domains.json). */
final class DomainList
{
    public const MAX_DOMAINS = 200;

    /** @param list<Domain> $domains */
    public function __construct(public readonly array $domains)
    {
    }

    public static function load(Paths $paths): self
    {
        $data = JsonFile::read($paths->domainsFile(), []);
        $domains = [];
        $seen = [];
        foreach ($data['domains'] ?? [] as $entry) {
            $domain = Domain::fromArray($entry);
            if ($domain !== null && !isset($seen[$domain->key()])) {
                $seen[$domain->key()] = true;
                $domains[] = $domain;
            }
        }
        return new self($domains);
    }

    public function save(Paths $paths): void
    {
        JsonFile::write($paths->domainsFile(), [
            'domains' => array_map(static fn(Domain $d) => $d->toArray(), $this->domains),
        ]);
    }

    public function find(string $key): ?Domain
    {
        foreach ($this->domains as $domain) {
            if ($domain->key() === $key) {
                return $domain;
            }
        }
        return null;
    }

    public function with(Domain $domain): self
    {
        return new self([...$this->domains, $domain]);
    }

    public function without(string $key): self
    {
        return new self(array_values(array_filter($this->domains, static fn(Domain $d) => $d->key() !== $key)));
    }

    /** @return list<string> */
    public function keys(): array
    {
        return array_map(static fn(Domain $d) => $d->key(), $this->domains);
    }
}
