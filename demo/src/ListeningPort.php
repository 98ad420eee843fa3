<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * The port on which a process listens, read from the kernel: the sockets
 * among the process's descriptors (/proc/<pid>/fd) matched against the
 * listening rows of /proc/net/tcp.
 */
final class ListeningPort
{
    private const TCP_LISTEN = '0A';

    /** The port of the socket that process $pid has listening on $host, or null. */
    public static function of(int $pid, string $host): ?int
    {
        $inodes = self::socketInodes($pid);
        if ($inodes === []) {
            return null;
        }
        $table = @file_get_contents('/proc/net/tcp');
        if (!is_string($table)) {
            return null;
        }
        foreach (self::listeners($table) as [$address, $port, $inode]) {
            if ($address === $host && isset($inodes[$inode])) {
                return $port;
            }
        }
        return null;
    }

    /**
     * The listening rows of a /proc/net/tcp text: [address, port, inode] each.
     * The kernel writes the address as a 32-bit word in this machine's byte
     * order.
     *
     * @return list<array{string, int, string}>
     */
    public static function listeners(string $table): array
    {
        $rows = [];
        foreach (array_slice(explode("\n", $table), 1) as $line) {
            $fields = preg_split('/\s+/', trim($line));
            if ($fields === false || count($fields) < 10 || $fields[3] !== self::TCP_LISTEN) {
                continue;
            }
            if (preg_match('/^([0-9A-Fa-f]{8}):([0-9A-Fa-f]{4})$/', $fields[1], $m) !== 1
                || preg_match('/^\d+$/', $fields[9]) !== 1) {
                continue;
            }
            $address = inet_ntop(pack('L', hexdec($m[1])));
            if ($address === false) {
                continue;
            }
            $rows[] = [$address, (int)hexdec($m[2]), $fields[9]];
        }
        return $rows;
    }

    /** @return array<string, true> the inodes of the sockets among the process's descriptors */
    private static function socketInodes(int $pid): array
    {
        $dir = "/proc/$pid/fd";
        $names = @scandir($dir);
        if ($names === false) {
            return [];
        }
        $inodes = [];
        foreach ($names as $name) {
            $target = @readlink("$dir/$name");
            if (is_string($target) && preg_match('/^socket:\[(\d+)\]$/', $target, $m) === 1) {
                $inodes[$m[1]] = true;
            }
        }
        return $inodes;
    }
}
