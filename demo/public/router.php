<?php
// Front controller for PHP's built-in web server: every request comes here.
declare(strict_types=1);

require dirname(__DIR__) . '/src/bootstrap.php';

$path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH) ?: '/';
if ($path === '/api/tray-status') {
    header('Content-Type: application/json; charset=utf-8');
    echo json_encode([
        'has_problems' => false,
        'problem_domains' => [],
        'last_new_problem_at' => null,
        'notifications_sound_enabled' => true,
        'release' => null,
    ]), "\n";
    return true;
}
if ($path === '/') {
    header('Content-Type: text/html; charset=utf-8');
    echo "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>ВЕЛН-ТОРИК</title></head><body><h1>ВЕЛН-ТОРИК</h1></body></html>\n";
    return true;
}
http_response_code(404);
header('Content-Type: text/plain; charset=utf-8');
echo "Не найдено\n";
return true;
