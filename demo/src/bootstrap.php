<?php
// Loads the demo server's classes; there is no autoloader and no dependency
// beyond the PHP CLI and its bundled extensions.
declare(strict_types=1);

require_once __DIR__ . '/Log.php';
require_once __DIR__ . '/Paths.php';
require_once __DIR__ . '/JsonFile.php';
require_once __DIR__ . '/ServeCommand.php';
require_once __DIR__ . '/CheckCommand.php';
require_once __DIR__ . '/Cli.php';
