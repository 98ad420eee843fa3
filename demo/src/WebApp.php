<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/**
 * Request handling for the built-in web server. Every request passes the
 * Host check first (only "127.0.0.1:<port>" is served, which keeps pages
 * loaded through a rebound DNS name away from our data); every POST needs
 * the form token and, when the browser sends one, our own Origin.
 */
final class WebApp
{
    private readonly string $origin;

    public function __construct(
        private readonly Paths $paths,
        private readonly string $method,
        private readonly string $path,
        private readonly array $query,
        private readonly array $form,
        private readonly array $server,
    ) {
        $this->origin = 'http://127.0.0.1:' . (int)($server['SERVER_PORT'] ?? 0);
    }

    public static function fromGlobals(): self
    {
        $path = parse_url((string)($_SERVER['REQUEST_URI'] ?? '/'), PHP_URL_PATH);
        return new self(
            Paths::fromEnvironment(),
            strtoupper((string)($_SERVER['REQUEST_METHOD'] ?? 'GET')),
            is_string($path) && $path !== '' ? $path : '/',
            $_GET,
            $_POST,
            $_SERVER,
        );
    }

    public function handle(): Response
    {
        if (($this->server['HTTP_HOST'] ?? null) !== substr($this->origin, strlen('http://'))) {
            Log::info('http: refused a request for host ' . json_encode((string)($this->server['HTTP_HOST'] ?? ''), JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE));
            return Response::text(421, "Этот сервер отвечает только по адресу {$this->origin}/\n");
        }
        $this->paths->ensureDirectories();
        $routes = [
            'GET /' => fn() => $this->dashboard(),
            'GET /about' => fn() => Response::html(200, Views::about($this->origin)),
            'GET /release' => fn() => $this->releasePage(),
            'GET /api/tray-status' => fn() => $this->trayStatus(),
            'GET /api/domains' => fn() => $this->domainsJson(),
            'GET /assets/style.css' => fn() => Response::asset('text/css; charset=utf-8', dirname(__DIR__) . '/public/assets/style.css'),
            'GET /assets/live.js' => fn() => Response::asset('text/javascript; charset=utf-8', dirname(__DIR__) . '/public/assets/live.js'),
            'GET /favicon.ico' => fn() => Response::asset('image/svg+xml', dirname(__DIR__) . '/public/assets/favicon.svg'),
            'GET /assets/favicon.svg' => fn() => Response::asset('image/svg+xml', dirname(__DIR__) . '/public/assets/favicon.svg'),
            'POST /domains' => fn() => $this->addDomain(),
            'POST /domains/delete' => fn() => $this->removeDomain(),
            'POST /check' => fn() => $this->checkNow(),
            'POST /settings/sound' => fn() => $this->setSound(),
            'POST /settings/release' => fn() => $this->setRelease(),
        ];
        $method = $this->method === 'HEAD' ? 'GET' : $this->method;
        $route = $routes["$method {$this->path}"] ?? null;
        if ($route === null) {
            foreach (array_keys($routes) as $key) {
                if (substr($key, strpos($key, ' ') + 1) === $this->path) {
                    return Response::text(405, "Метод не поддерживается\n");
                }
            }
            return Response::html(404, Views::notFound());
        }
        if ($method === 'POST') {
            $refusal = $this->checkForm();
            if ($refusal !== null) {
                return $refusal;
            }
        }
        return $route();
    }

    private function checkForm(): ?Response
    {
        $origin = $this->server['HTTP_ORIGIN'] ?? null;
        if ($origin !== null && $origin !== $this->origin) {
            Log::info('http: refused a form sent from ' . json_encode((string)$origin, JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE));
            return Response::html(403, Views::forbidden());
        }
        if (!$this->csrf()->isValid($this->form['csrf_token'] ?? null)) {
            Log::info("http: refused a form without a valid token for {$this->path}");
            return Response::html(403, Views::forbidden());
        }
        return null;
    }

    private function csrf(): Csrf
    {
        return Csrf::forDataDir($this->paths);
    }

    private function dashboard(): Response
    {
        $domains = DomainList::load($this->paths);
        $state = MonitorState::load($this->paths);
        BackgroundCheck::startIfStale($this->paths, $domains, $state);
        $message = is_string($this->query['m'] ?? null) ? $this->query['m'] : null;
        $checking = CheckRunner::isRunning($this->paths);
        return Response::html(200, Views::dashboard(
            $domains,
            $state,
            Settings::load($this->paths),
            TrayStatus::build($domains, $state, Settings::load($this->paths), $this->origin),
            $checking,
            self::stateStamp($domains, $state, $checking),
            $this->csrf()->token(),
            $message,
            $this->origin,
            is_string($this->query['host'] ?? null) ? $this->query['host'] : '',
        ));
    }

    private function trayStatus(): Response
    {
        $domains = DomainList::load($this->paths);
        $state = MonitorState::load($this->paths);
        BackgroundCheck::startIfStale($this->paths, $domains, $state);
        return Response::json(TrayStatus::build($domains, $state, Settings::load($this->paths), $this->origin));
    }

    private function domainsJson(): Response
    {
        $domains = DomainList::load($this->paths);
        $state = MonitorState::load($this->paths);
        $list = [];
        foreach ($domains->domains as $domain) {
            $result = $state->result($domain);
            $list[] = ['host' => $domain->host, 'port' => $domain->port, 'key' => $domain->key(), 'result' => $result?->toArray()];
        }
        $checking = CheckRunner::isRunning($this->paths);
        return Response::json([
            'domains' => $list,
            'checking' => $checking,
            'last_run_finished_at' => $state->lastRunFinishedAt,
            'completed_runs' => $state->completedRuns,
            'last_new_problem_at' => $state->lastNewProblemAt,
            'stamp' => self::stateStamp($domains, $state, $checking),
        ]);
    }

    /**
     * A short digest of what the page's summary and domain table show: the
     * page keeps it and polls /api/domains, fetching its sections again
     * when the stamp there differs (public/assets/live.js).
     */
    private static function stateStamp(DomainList $domains, MonitorState $state, bool $checking): string
    {
        $shown = [];
        foreach ($domains->domains as $domain) {
            $shown[] = [$domain->key(), $state->result($domain)?->toArray()];
        }
        $text = json_encode([$shown, $checking, $state->lastRunFinishedAt, $state->lastNewProblemAt],
            JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR);
        return substr(hash('sha256', $text), 0, 16);
    }

    private function releasePage(): Response
    {
        $settings = Settings::load($this->paths);
        return Response::html(200, Views::release($settings, TrayStatus::releaseTarget(), TrayStatus::installedVersion()));
    }

    private function addDomain(): Response
    {
        $hostInput = is_string($this->form['host'] ?? null) ? $this->form['host'] : '';
        try {
            $domain = Domain::parse($hostInput, is_string($this->form['port'] ?? null) ? $this->form['port'] : '');
        } catch (InputError $e) {
            return Response::redirect('/?' . http_build_query(['m' => $e->getMessage(), 'host' => mb_substr_safe($hostInput, 200)]) . '#add');
        }
        $domains = DomainList::load($this->paths);
        if ($domains->find($domain->key()) !== null) {
            return Response::redirect('/?m=exists#add');
        }
        if (count($domains->domains) >= DomainList::MAX_DOMAINS) {
            return Response::redirect('/?m=limit#add');
        }
        $domains->with($domain)->save($this->paths);
        Log::info("state: domain {$domain->key()} added");
        BackgroundCheck::request($this->paths);
        return Response::redirect('/?m=added');
    }

    private function removeDomain(): Response
    {
        $key = is_string($this->form['domain'] ?? null) ? $this->form['domain'] : '';
        $domains = DomainList::load($this->paths);
        if ($domains->find($key) === null) {
            return Response::redirect('/?m=not_found');
        }
        $remaining = $domains->without($key);
        $remaining->save($this->paths);
        MonitorState::update($this->paths, static fn(MonitorState $s) => $s->onlyFor($remaining->keys()));
        Log::info("state: domain $key removed");
        return Response::redirect('/?m=removed');
    }

    private function checkNow(): Response
    {
        if (DomainList::load($this->paths)->domains === []) {
            return Response::redirect('/?m=nothing_to_check');
        }
        Log::info('check: requested from the page');
        BackgroundCheck::request($this->paths);
        return Response::redirect('/?m=check_started');
    }

    private function setSound(): Response
    {
        $enabled = ($this->form['enabled'] ?? '') === '1';
        $settings = Settings::load($this->paths);
        $settings->withSound($enabled)->save($this->paths);
        if ($settings->soundEnabled !== $enabled) {
            Log::info('state: alert sound ' . ($enabled ? 'enabled' : 'disabled'));
        }
        return Response::redirect('/?m=' . ($enabled ? 'sound_on' : 'sound_off') . '#settings');
    }

    private function setRelease(): Response
    {
        $offered = ($this->form['offered'] ?? '') === '1';
        $settings = Settings::load($this->paths);
        $version = $settings->releaseVersion;
        if (isset($this->form['version'])) {
            $typed = is_string($this->form['version']) ? Settings::normalizeVersion($this->form['version']) : null;
            if ($typed === null) {
                return Response::redirect('/?m=invalid_version#settings');
            }
            $version = $typed;
        }
        $settings->withRelease($offered, $version)->save($this->paths);
        if ($settings->releaseOffered !== $offered || $settings->releaseVersion !== $version) {
            Log::info($offered ? "state: release $version offered" : 'state: no release offered');
        }
        return Response::redirect('/?m=' . ($offered ? 'release_on' : 'release_off') . '#settings');
    }
}

/** Cuts a string to at most $max bytes without splitting a UTF-8 sequence. */
function mb_substr_safe(string $text, int $max): string
{
    if (strlen($text) <= $max) {
        return $text;
    }
    $cut = substr($text, 0, $max);
    while ($cut !== '' && preg_match('//u', $cut) !== 1) {
        $cut = substr($cut, 0, -1);
    }
    return $cut;
}
