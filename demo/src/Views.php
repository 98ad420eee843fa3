<?php
declare(strict_types=1);

namespace Nimbel\Demo;

/** The HTML pages. Everything shown is escaped with h(). */
final class Views
{
    private const MESSAGES = [
        'added' => ['ok', 'Домен добавлен, проверка запущена.'],
        'removed' => ['ok', 'Домен удалён.'],
        'exists' => ['warn', 'Этот домен уже в списке.'],
        'limit' => ['warn', 'В списке уже ' . DomainList::MAX_DOMAINS . ' доменов — больше добавить нельзя.'],
        'invalid_host' => ['error', 'Не удалось распознать имя хоста. Пример: example.com или 192.0.2.10.'],
        'idn_host' => ['error', 'Национальные имена введите в виде punycode (xn--…).'],
        'invalid_port' => ['error', 'Порт должен быть числом от 1 до 65535.'],
        'port_conflict' => ['error', 'Порт указан дважды и по-разному.'],
        'not_found' => ['warn', 'Такого домена нет в списке.'],
        'check_started' => ['ok', 'Проверка запущена.'],
        'nothing_to_check' => ['warn', 'Список пуст — проверять нечего.'],
        'sound_on' => ['ok', 'Звук уведомлений включён.'],
        'sound_off' => ['ok', 'Звук уведомлений выключен.'],
        'release_on' => ['ok', 'Выпуск предложен: приложение сообщит о нём.'],
        'release_off' => ['ok', 'Предложение выпуска снято.'],
        'invalid_version' => ['error', 'Версия должна содержать от 1 до 64 печатных символов.'],
    ];

    private const STATUS_LABELS = [
        CheckResult::OK => 'В порядке',
        CheckResult::EXPIRING => 'Скоро истекает',
        CheckResult::EXPIRED => 'Истёк',
        CheckResult::NAME_MISMATCH => 'Имя не совпадает',
        CheckResult::UNTRUSTED => 'Недоверенная цепочка',
        CheckResult::UNREACHABLE => 'Недоступен',
    ];

    public static function statusLabel(?string $status): string
    {
        return $status === null ? 'Ещё не проверен' : (self::STATUS_LABELS[$status] ?? $status);
    }

    public static function dashboard(
        DomainList $domains,
        MonitorState $state,
        Settings $settings,
        array $tray,
        bool $checking,
        string $stateStamp,
        string $token,
        ?string $message,
        string $origin,
        string $typedHost,
    ): string {
        $body = self::flash($message);
        $body .= self::summary($domains, $state, $tray, $checking, $token);
        $body .= self::domainTable($domains, $state, $token);
        $body .= self::addForm($token, $typedHost);
        $body .= self::settingsForms($settings, $token);
        return self::layout('Домены', $body, $stateStamp);
    }

    private static function flash(?string $code): string
    {
        if ($code === null || !isset(self::MESSAGES[$code])) {
            return '';
        }
        [$kind, $text] = self::MESSAGES[$code];
        return '<p class="flash flash-' . $kind . '" role="status">' . h($text) . "</p>\n";
    }

    private static function summary(DomainList $domains, MonitorState $state, array $tray, bool $checking, string $token): string
    {
        $count = count($domains->domains);
        $checked = count(array_filter($domains->domains, static fn(Domain $d) => $state->result($d) !== null));
        if ($count === 0) {
            $headline = 'Список пуст';
            $text = 'Добавьте домен — и ВЕЛН-ТОРИК будет следить за его сертификатом.';
            $class = 'summary-idle';
        } elseif ($tray['has_problems']) {
            $headline = 'Есть проблемы: ' . count($tray['problem_domains']) . ' из ' . $count;
            $text = implode(', ', $tray['problem_domains']);
            $class = 'summary-bad';
        } elseif ($checked < $count) {
            $headline = 'Проверены не все домены';
            $text = 'Проверено ' . $checked . ' из ' . $count . '; результаты появятся здесь.';
            $class = 'summary-idle';
        } else {
            $headline = 'Все сертификаты в порядке';
            $text = 'Доменов под наблюдением: ' . $count . '.';
            $class = 'summary-good';
        }
        $finished = $state->lastRunFinishedAt === null ? 'ещё не было' : self::time($state->lastRunFinishedAt);
        $marker = $state->lastNewProblemAt ?? 'не было';
        $html = '<section class="card summary ' . $class . '" id="summary" aria-live="polite">';
        $html .= '<div><h2>' . h($headline) . '</h2><p>' . h($text) . '</p>';
        $html .= '<p class="muted">Последняя проверка: ' . h($finished) . ' · Последняя новая проблема: <code>' . h($marker) . '</code></p></div>';
        $html .= '<form method="post" action="/check">' . self::tokenField($token);
        $html .= $checking
            ? '<button type="submit" class="button" disabled>Проверка идёт…</button>'
            : '<button type="submit" class="button">Проверить сейчас</button>';
        $html .= "</form></section>\n";
        return $html;
    }

    private static function domainTable(DomainList $domains, MonitorState $state, string $token): string
    {
        if ($domains->domains === []) {
            // A place for the table once a domain is added.
            return '<section class="card" id="domains" hidden></section>' . "\n";
        }
        $rows = '';
        foreach ($domains->domains as $domain) {
            $result = $state->result($domain);
            $status = $result?->status;
            $rows .= '<tr>';
            $rows .= '<td class="domain"><strong>' . h($domain->host) . '</strong>'
                . ($domain->port !== Domain::DEFAULT_PORT ? '<span class="port">:' . $domain->port . '</span>' : '') . '</td>';
            $rows .= '<td><span class="badge badge-' . h($status ?? 'unknown') . '">' . h(self::statusLabel($status)) . '</span>'
                . ($result !== null && $result->detail !== '' ? '<div class="detail">' . h($result->detail) . '</div>' : '') . '</td>';
            $rows .= '<td class="name">' . h($result?->subject ?? '—') . '</td>';
            $rows .= '<td class="name">' . h($result?->issuer ?? '—') . '</td>';
            $rows .= '<td class="date">' . h($result?->validTo === null ? '—' : gmdate('Y-m-d', $result->validTo)) . '</td>';
            $rows .= '<td class="muted">' . ($result === null ? '—'
                : '<span class="nowrap">' . h(gmdate('Y-m-d', $result->checkedAt)) . '</span> <span class="nowrap">'
                . h(gmdate('H:i:s', $result->checkedAt)) . ' UTC</span>') . '</td>';
            $rows .= '<td class="actions"><form method="post" action="/domains/delete">' . self::tokenField($token)
                . '<input type="hidden" name="domain" value="' . h($domain->key()) . '">'
                . '<button type="submit" class="button button-quiet" title="Удалить ' . h($domain->label()) . '">Удалить</button></form></td>';
            $rows .= "</tr>\n";
        }
        return '<section class="card" id="domains"><h2>Домены</h2><div class="table-wrap"><table>'
            . '<thead><tr><th>Домен</th><th>Состояние</th><th>Сертификат</th><th>Издатель</th><th>Действителен до</th><th>Проверен</th><th></th></tr></thead>'
            . "<tbody>\n$rows</tbody></table></div></section>\n";
    }

    private static function addForm(string $token, string $typedHost): string
    {
        return '<section class="card" id="add"><h2>Добавить домен</h2>'
            . '<form method="post" action="/domains" class="add-form">' . self::tokenField($token)
            . '<label>Хост<input type="text" name="host" required maxlength="260" placeholder="example.com" value="' . h($typedHost) . '" autocomplete="off"></label>'
            . '<label class="narrow">Порт<input type="text" name="port" inputmode="numeric" maxlength="5" placeholder="443"></label>'
            . '<button type="submit" class="button">Добавить</button>'
            . "</form></section>\n";
    }

    private static function settingsForms(Settings $settings, string $token): string
    {
        $sound = '<form method="post" action="/settings/sound" class="setting">' . self::tokenField($token)
            . '<input type="hidden" name="enabled" value="' . ($settings->soundEnabled ? '0' : '1') . '">'
            . '<div><strong>Звук уведомлений</strong><p class="muted">Сейчас ' . ($settings->soundEnabled ? 'включён' : 'выключен') . '.</p></div>'
            . '<button type="submit" class="button button-quiet">' . ($settings->soundEnabled ? 'Выключить звук' : 'Включить звук') . '</button></form>';
        $release = '<form method="post" action="/settings/release" class="setting">' . self::tokenField($token)
            . '<div><strong>Новый выпуск (демонстрация)</strong><p class="muted">Когда выпуск предложен, приложение один раз сообщит о нём. Сейчас: '
            . ($settings->releaseOffered ? 'предложена версия ' . h($settings->releaseVersion) : 'не предложен') . '. <a href="/release">Подробнее</a></p></div>'
            . '<label class="check"><input type="checkbox" name="offered" value="1"' . ($settings->releaseOffered ? ' checked' : '') . '> предложить</label>'
            . '<label class="narrow">Версия<input type="text" name="version" maxlength="64" required value="' . h($settings->releaseVersion) . '"></label>'
            . '<button type="submit" class="button button-quiet">Сохранить</button></form>';
        return '<section class="card" id="settings"><h2>Настройки</h2>' . $sound . $release . "</section>\n";
    }

    public static function release(Settings $settings, string $target, ?string $installed): string
    {
        $body = '<section class="card"><h2>Выпуск для ' . h($target) . '</h2>';
        if ($settings->releaseOffered) {
            $body .= '<p>Доступна версия <strong>' . h($settings->releaseVersion) . '</strong>. Установлена: ' . h($installed ?? 'неизвестно') . '.</p>'
                . '<p class="muted">Это демонстрационный сервер: настоящего пакета здесь нет.</p>';
        } else {
            $body .= '<p>Новых выпусков нет. Установлена версия ' . h($installed ?? 'неизвестно') . '.</p>';
        }
        $body .= '<p><a href="/#settings">Назад к настройкам</a></p></section>';
        return self::layout('Выпуск', $body);
    }

    public static function about(string $origin): string
    {
        $body = '<section class="card"><h2>О программе</h2>'
            . '<p>ВЕЛН-ТОРИК следит за TLS-сертификатами ваших доменов: проверяет срок действия, совпадение имени и доверие к цепочке и сообщает о новых проблемах через значок в трее.</p>'
            . '<p>Это демонстрационный локальный сервер. Он работает только по адресу <code>' . h($origin) . '/</code>; его страницы открываются в окне приложения, а внешние ссылки — в браузере.</p>'
            . '<ul><li>Состояние: ' . h(self::statusLabel(CheckResult::OK)) . ', ' . h(self::statusLabel(CheckResult::EXPIRING))
            . ' (меньше ' . CertificateChecker::EXPIRY_WARNING_DAYS . ' дней), ' . h(self::statusLabel(CheckResult::EXPIRED)) . ', '
            . h(self::statusLabel(CheckResult::NAME_MISMATCH)) . ', ' . h(self::statusLabel(CheckResult::UNTRUSTED)) . ', '
            . h(self::statusLabel(CheckResult::UNREACHABLE)) . '.</li>'
            . '<li>Фоновая проверка — раз в ' . intdiv(BackgroundCheck::interval() + 59, 60) . ' мин.</li></ul>'
            . '<p><a href="/">К списку доменов</a></p></section>';
        return self::layout('О программе', $body);
    }

    public static function notFound(): string
    {
        return self::layout('Не найдено', '<section class="card"><h2>Страница не найдена</h2><p><a href="/">К списку доменов</a></p></section>');
    }

    public static function forbidden(): string
    {
        return self::layout('Запрос отклонён', '<section class="card"><h2>Запрос отклонён</h2><p>Форма устарела или отправлена не с этой страницы. Откройте <a href="/">список доменов</a> и повторите.</p></section>');
    }

    /**
     * $stateStamp: the page follows the server's state (the domain list's
     * page only): live.js polls /api/domains and fetches the summary and
     * the table again when the stamp there is another.
     */
    private static function layout(string $title, string $body, ?string $stateStamp = null): string
    {
        $live = $stateStamp === null ? '' : '<script src="/assets/live.js" defer></script>' . "\n";
        $main = $stateStamp === null ? '<main>' : '<main data-state="' . h($stateStamp) . '">';
        return "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
            . '<meta name="viewport" content="width=device-width, initial-scale=1">' . "\n"
            . '<meta name="color-scheme" content="light dark">' . "\n"
            . '<title>' . h($title) . " — ВЕЛН-ТОРИК</title>\n"
            . '<link rel="stylesheet" href="/assets/style.css">' . "\n"
            . '<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">' . "\n" . $live . "</head>\n<body>\n"
            . '<header class="top"><a class="brand" href="/"><span class="logo" aria-hidden="true"></span>ВЕЛН-ТОРИК</a>'
            . '<span class="tagline">монитор TLS-сертификатов</span>'
            . '<nav><a href="/">Домены</a><a href="/api/tray-status">Состояние трея</a><a href="/about">О программе</a></nav></header>' . "\n"
            . "$main\n$body</main>\n"
            . '<footer><p>Ссылки этого сервера остаются в окне приложения: <a href="/about">о программе</a>. '
            . 'Внешняя ссылка откроется в браузере: <a href="https://www.debian.org/">debian.org</a>. '
            . 'Ссылку в новом окне приложение не открывает: <a href="https://www.debian.org/" target="_blank" rel="noopener noreferrer">debian.org в новом окне</a>.</p>'
            . '<p class="muted">Демонстрационный сервер ВЕЛН-ТОРИК</p></footer>' . "\n</body>\n</html>\n";
    }

    private static function tokenField(string $token): string
    {
        return '<input type="hidden" name="csrf_token" value="' . h($token) . '">';
    }

    private static function time(int $timestamp): string
    {
        return gmdate('Y-m-d H:i:s', $timestamp) . ' UTC';
    }
}

function h(string $text): string
{
    return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}
