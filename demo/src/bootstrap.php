<?php
// Loads the demo server's classes; there is no autoloader and no dependency
// beyond the PHP CLI and its bundled extensions.
declare(strict_types=1);

require_once __DIR__ . '/Log.php';
require_once __DIR__ . '/Paths.php';
require_once __DIR__ . '/JsonFile.php';
require_once __DIR__ . '/Settings.php';
require_once __DIR__ . '/Domain.php';
require_once __DIR__ . '/DomainList.php';
require_once __DIR__ . '/CheckResult.php';
require_once __DIR__ . '/MonitorState.php';
require_once __DIR__ . '/CertificateChecker.php';
require_once __DIR__ . '/CheckRunner.php';
require_once __DIR__ . '/BackgroundCheck.php';
require_once __DIR__ . '/ServerWatch.php';
require_once __DIR__ . '/Csrf.php';
require_once __DIR__ . '/TrayStatus.php';
require_once __DIR__ . '/Response.php';
require_once __DIR__ . '/Views.php';
require_once __DIR__ . '/WebApp.php';
require_once __DIR__ . '/ListeningPort.php';
require_once __DIR__ . '/ServeCommand.php';
require_once __DIR__ . '/CheckCommand.php';
require_once __DIR__ . '/Cli.php';
