<?php
// Front controller for PHP's built-in web server: every request comes here,
// static files included (nothing under the document root is served as is).
declare(strict_types=1);

require dirname(__DIR__) . '/src/bootstrap.php';

try {
    $response = \Nimbel\Demo\WebApp::fromGlobals()->handle();
} catch (\Throwable $e) {
    \Nimbel\Demo\Log::info('http: internal error: ' . $e->getMessage() . ' at ' . $e->getFile() . ':' . $e->getLine());
    $response = \Nimbel\Demo\Response::text(500, "Внутренняя ошибка сервера\n");
}
$response->send(($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'HEAD');
return true;
