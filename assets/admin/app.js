// The admin console page: sign-in, the dashboard and the operator's forms.
// Every value from the server goes into the page as text, never as markup.
'use strict';

(() => {
  const kSessionKey = 'velmoraAdminSession';
  const kBootstrapKey = 'velmoraAdminToken';
  const kThemeKey = 'velmoraAdminTheme';
  const kRefreshEveryMs = 30000;
  const kSearchDelayMs = 250;
  const kDownloadLifetimeMs = 30000;
  const kMinuteMs = 60000;
  const kMinPassword = 12;
  const kMaxPassword = 128;
  const kNotConnected = '本机内部连接';
  const kConnected = '服务运行中';
  const kRequestFailed = '请求失败';
  const kExportFailed = '导出失败';
  const kExportName = 'Calvaret-usage.csv';
  const kPriceListDate = '2026-09-28';

  const $ = (id) => document.getElementById(id);

  const state = {
    credential: '',
    selected: null,
    defaultsOpen: false,
    passwordOpen: false,
    safetyTouched: false,
    defaults: null,
    passwordConfigured: true,
    cleanupAllowed: false,
    // Only the newest refresh may draw: an older answer (say, an earlier
    // search) must not replace a newer one.
    refreshSeq: 0,
  };

  // Storage can be switched off in the browser; the page then works without it.
  function storageGet(store, key) {
    try {
      return store.getItem(key) || '';
    } catch {
      return '';
    }
  }
  function storageSet(store, key, value) {
    try {
      store.setItem(key, value);
    } catch {
      // Nothing to keep it in: the credential lasts as long as the page.
    }
  }
  function storageRemove(store, key) {
    try {
      store.removeItem(key);
    } catch {
      // Nothing stored.
    }
  }
  function forgetCredentials() {
    storageRemove(localStorage, kSessionKey);
    storageRemove(sessionStorage, kBootstrapKey);
    state.credential = '';
  }

  // The message of the error envelope, or the fallback when the body is not one.
  async function errorMessage(res, fallback) {
    try {
      const body = await res.json();
      const message = body && body.error && body.error.message;
      if (typeof message === 'string' && message !== '') {
        return message;
      }
    } catch {
      // Not JSON.
    }
    return fallback;
  }

  // The one way to call the server: GET without a body, POST with a JSON
  // body, always with the current credential and past the browser cache.
  async function request(path, body, options = {}) {
    const headers = {};
    if (!options.anonymous) {
      headers.Authorization = 'Bearer ' + state.credential;
    }
    const init = { method: 'GET', headers, cache: 'no-store' };
    if (body !== undefined) {
      init.method = 'POST';
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch {
      // Also a credential that cannot travel in a header, such as a typed
      // password with characters outside Latin-1.
      throw new Error(kRequestFailed);
    }
    if (!res.ok) {
      throw new Error(await errorMessage(res, kRequestFailed));
    }
    try {
      return await res.json();
    } catch {
      throw new Error(kRequestFailed);
    }
  }

  function query(path, name, value) {
    return path + '?' + name + '=' + encodeURIComponent(value);
  }

  // Display rules.
  function minutes(ms) {
    return Math.floor(Number(ms) / kMinuteMs) + ' 分钟';
  }
  function wholeMinutes(ms) {
    return String(Math.floor(Number(ms) / kMinuteMs));
  }
  function dailyLimit(ms) {
    return ms === null || ms === undefined ? '不限' : minutes(ms);
  }
  const timeFormat = new Intl.DateTimeFormat('zh-CN', {
    timeZone: 'Asia/Shanghai',
    month: 'long',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
  function time(ms) {
    return ms ? timeFormat.format(new Date(Number(ms))) : '—';
  }
  function yuan(value) {
    return '¥' + Number(value || 0).toFixed(4);
  }
  function count(value) {
    return String(value ?? 0);
  }
  function setText(id, value) {
    $(id).textContent = value;
  }
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }
  function smoothScroll(node) {
    const reduced = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    node.scrollIntoView({ behavior: reduced ? 'auto' : 'smooth', block: 'start' });
  }

  // Quota fields: empty means no limit; otherwise whole minutes written in digits.
  function parseMinutes(text) {
    const trimmed = text.trim();
    if (trimmed === '') {
      return null;
    }
    return /^[0-9]+$/.test(trimmed) ? Number(trimmed) : NaN;
  }
  function validMinutes(value) {
    return value === null || (Number.isSafeInteger(value) && value >= 0);
  }
  function quotaFrom(grantText, dailyText) {
    const grant = parseMinutes(grantText);
    const daily = parseMinutes(dailyText);
    if (grant === null || !validMinutes(grant) || !validMinutes(daily)) {
      return null;
    }
    return { grant_minutes: grant, daily_limit_minutes: daily };
  }
  const kQuotaInvalid = '请输入非负整数分钟';

  // The first broken rule of a new admin password, or ''. While typing, the
  // confirmation is compared only once something was typed into it.
  function passwordProblem(password, confirmation, typing) {
    if (typing && password === '' && confirmation === '') {
      return '';
    }
    const length = [...password].length;
    if (length < kMinPassword) {
      return '密码还差 ' + (kMinPassword - length) + ' 位，至少需要 12 位。';
    }
    if (length > kMaxPassword) {
      return '密码不能超过 128 位。';
    }
    if (password !== password.trim() || /[\r\n\0]/.test(password)) {
      return '密码首尾不能有空格，也不能包含换行。';
    }
    if ((!typing || confirmation !== '') && password !== confirmation) {
      return '两次输入的密码不一致。';
    }
    return '';
  }

  // Drawing the answers of a refresh.
  function drawPrivacy(p) {
    const parts = [
      p.enabled ? '自动清理已启用' : '自动清理未启用',
      '使用记录保留 ' + count(p.history_days) + ' 天',
      '备份同步期 ' + count(p.backup_days) + ' 天',
      '上次清理 ' + time(p.last_cleanup_at),
      '注销保护记录 ' + count(p.pending_backup_deletions) + ' 条（服务器和 Mac 副本确认清理后，满 ' +
        count(p.backup_days) + ' 天释放）',
    ];
    setText('privacy-line', parts.join(' · '));
    state.cleanupAllowed = p.enabled === true && p.journal_ready === true;
    $('cleanup').disabled = !state.cleanupAllowed;
  }

  function drawFigures(s) {
    setText('fig-users', count(s.users));
    setText('fig-today', minutes(s.today_ms));
    setText('fig-used', minutes(s.used_ms));
    setText(
      'fig-pilot',
      Number(s.pilot_limit_ms) === 0
        ? '未配置'
        : minutes(Math.max(0, Number(s.pilot_limit_ms) - Number(s.pilot_reserved_ms))),
    );
    setText(
      'metering',
      '供应商计量事件 ' + count(s.provider_responses) + ' 个，其中缺少用量 ' +
        count(s.missing_usage_responses) +
        ' 个。计量事件不是调用次数，用量按连接去重；分钟数限制的是音频时长，实际费用以供应商账单为准。',
    );
  }

  function drawSafety(o) {
    const settings = o.settings || {};
    setText('live-active', count(o.active) + ' / ' + count(settings.max_sessions) + ' 人');
    setText('live-daily', minutes(o.daily_reserved_ms));
    setText('live-monthly', minutes(o.monthly_reserved_ms));
    setText('live-failures', count(o.failures));
    setText('live-blocks', count(o.content_blocks));
    setText('live-cost', yuan(o.today_estimated_yuan));
    let note = settings.paused ? '服务已暂停 · ' : '';
    note += '已知费用估算合计 ' + yuan(o.estimated_yuan) + '；缺失计量会话 ' +
      count(o.unmetered_sessions) + ' 个，估价不完整事件 ' + count(o.unpriced_responses) +
      ' 个，计量待核实事件 ' + count(o.unverified_responses) + ' 个。';
    if (o.warning) {
      note += '请关注费用或缺失计量。';
    }
    note += '估算按 ' + kPriceListDate +
      ' 公布的价目表计算，价目表未覆盖全部计费项：估算不代表免费，也不等于实际账单。';
    setText('cost-note', note);
    // An operator's unsaved edits win over the periodic refresh.
    if (!state.safetyTouched) {
      $('safety-sessions').value = String(settings.max_sessions);
      $('safety-daily').value = String(Number(settings.daily_audio_ms) / kMinuteMs);
      $('safety-monthly').value = String(Number(settings.monthly_audio_ms) / kMinuteMs);
      $('safety-total').value = String(Number(settings.test_total_audio_ms) / kMinuteMs);
      $('safety-warning').value = String(Number(settings.warning_fen) / 100);
      $('safety-paused').checked = settings.paused === true;
    }
  }

  function drawDefaults(d) {
    state.defaults = d;
    setText('defaults-grant', minutes(d.grant_ms));
    setText('defaults-daily', dailyLimit(d.daily_limit_ms));
  }

  function drawPassword(configured) {
    state.passwordConfigured = configured === true;
    setText('password-state', state.passwordConfigured ? '管理员密码已设置' : '尚未设置管理员密码');
    setText(
      'password-hint',
      state.passwordConfigured ? '管理员密码用于进入管理台。' : '请设置密码，以后直接用它登录管理台。',
    );
    const open = !state.passwordConfigured || state.passwordOpen;
    $('password-form').hidden = !open;
    $('password-change').hidden = !state.passwordConfigured || state.passwordOpen;
    $('password-cancel').hidden = !state.passwordConfigured || !state.passwordOpen;
  }

  // A cell that names its column, for the narrow layout that has no header row.
  function labelled(cell, column) {
    cell.dataset.label = document.querySelectorAll('table.users thead th')[column].textContent;
    return cell;
  }

  function drawUsers(users) {
    const rows = $('user-rows');
    const fresh = [];
    if (!Array.isArray(users) || users.length === 0) {
      const row = element('tr', 'empty');
      const cell = element('td', '', '暂无用户。');
      cell.colSpan = 6;
      row.append(cell);
      fresh.push(row);
    } else {
      for (const user of users) {
        const b = user.balance || {};
        const row = element('tr');
        row.append(
          element('td', 'email', user.email),
          labelled(element('td', 'num', minutes(b.used_ms) + ' / ' + minutes(b.granted_ms)), 1),
          labelled(
            element('td', 'num', minutes(b.daily_used_ms) + ' / ' + dailyLimit(b.daily_limit_ms)),
            2,
          ),
          labelled(element('td', '', time(user.last_used_at)), 3),
          labelled(
            element('td', user.disabled ? 'status off' : 'status', user.disabled ? '已停用' : '正常'),
            4,
          ),
        );
        const manage = element('button', 'small', '管理');
        manage.type = 'button';
        manage.setAttribute('aria-label', '管理 ' + user.email);
        manage.addEventListener('click', () => openEditor(user));
        const actions = element('td', 'actions');
        actions.append(manage);
        row.append(actions);
        fresh.push(row);
      }
    }
    rows.replaceChildren(...fresh);
  }

  async function refresh() {
    const seq = ++state.refreshSeq;
    const search = $('search').value.trim();
    const [summary, users, privacy] = await Promise.all([
      request('/api/summary'),
      request(query('/api/users', 'search', search)),
      request('/api/privacy'),
    ]);
    if (seq !== state.refreshSeq) {
      return;
    }
    drawPrivacy(privacy);
    drawFigures(summary);
    drawSafety(summary.safety || {});
    drawDefaults(summary.defaults || { grant_ms: 0, daily_limit_ms: null });
    drawPassword(summary.password_configured);
    drawUsers(users);
    setText('connection', kConnected);
  }

  // A refresh whose failure is told in the page's message line.
  function refreshToMessage() {
    return refresh().catch((e) => {
      setText('message', e.message);
    });
  }

  // Sign-in and the two views.
  function signedIn() {
    return state.credential !== '' && !$('dashboard').hidden;
  }

  function showDashboard() {
    $('signin').hidden = true;
    $('dashboard').hidden = false;
    $('nav').hidden = false;
    setText('signin-error', '');
    $('signin-secret').value = '';
  }

  function showSignIn() {
    state.refreshSeq++;
    closeEditor();
    closeDefaults();
    state.passwordOpen = false;
    state.safetyTouched = false;
    $('password-new').value = '';
    $('password-confirm').value = '';
    setText('password-rule', '');
    $('user-rows').replaceChildren();
    $('dashboard').hidden = true;
    $('nav').hidden = true;
    $('signin').hidden = false;
    setText('connection', kNotConnected);
    setText('message', '');
  }

  async function enter() {
    const typed = $('signin-secret').value;
    if (typed === '') {
      $('signin-secret').focus();
      return;
    }
    const button = $('signin-enter');
    button.disabled = true;
    setText('signin-error', '');
    try {
      // The bootstrap token works as a bearer token until a password exists.
      state.credential = typed;
      try {
        await refresh();
        storageSet(sessionStorage, kBootstrapKey, typed);
        showDashboard();
        return;
      } catch {
        state.credential = '';
      }
      try {
        const answer = await request('/api/login', { password: typed });
        state.credential = answer.token;
        storageSet(localStorage, kSessionKey, answer.token);
        storageRemove(sessionStorage, kBootstrapKey);
        await refresh();
        showDashboard();
      } catch (e) {
        state.credential = '';
        setText('signin-error', e.message);
      }
    } finally {
      button.disabled = false;
    }
  }

  async function logout() {
    try {
      await request('/api/logout', {});
    } catch {
      // Signing out here does not depend on the server.
    }
    forgetCredentials();
    showSignIn();
    $('signin-secret').focus();
  }

  // New-user defaults.
  function openDefaults() {
    const d = state.defaults || { grant_ms: 0, daily_limit_ms: null };
    $('defaults-grant-input').value = wholeMinutes(d.grant_ms);
    $('defaults-daily-input').value =
      d.daily_limit_ms === null || d.daily_limit_ms === undefined ? '' : wholeMinutes(d.daily_limit_ms);
    state.defaultsOpen = true;
    $('defaults-form').hidden = false;
    $('defaults-edit').hidden = true;
    setText('defaults-feedback', '');
    $('defaults-grant-input').focus();
  }

  function closeDefaults() {
    state.defaultsOpen = false;
    $('defaults-form').hidden = true;
    $('defaults-edit').hidden = false;
  }

  async function saveDefaults(event) {
    event.preventDefault();
    const input = quotaFrom($('defaults-grant-input').value, $('defaults-daily-input').value);
    if (input === null) {
      setText('defaults-feedback', kQuotaInvalid);
      return;
    }
    setText('defaults-feedback', '正在保存…');
    try {
      await request('/api/defaults', input);
      closeDefaults();
      await refresh();
      setText('defaults-feedback', '新用户默认额度已保存');
    } catch (e) {
      setText('defaults-feedback', e.message);
    }
  }

  // Admin password.
  function showPasswordRule() {
    setText(
      'password-rule',
      passwordProblem($('password-new').value, $('password-confirm').value, true),
    );
  }

  async function savePassword(event) {
    event.preventDefault();
    const fresh = $('password-new').value;
    const problem = passwordProblem(fresh, $('password-confirm').value, false);
    setText('password-rule', problem);
    setText('password-feedback', '');
    if (problem !== '') {
      const tooShortOrLong = [...fresh].length < kMinPassword || [...fresh].length > kMaxPassword;
      $(tooShortOrLong ? 'password-new' : 'password-confirm').focus();
      return;
    }
    try {
      const answer = await request('/api/password', { password: fresh });
      // Every other session ended with the change, this page's own included.
      state.credential = answer.token;
      storageSet(localStorage, kSessionKey, answer.token);
      storageRemove(sessionStorage, kBootstrapKey);
      $('password-new').value = '';
      $('password-confirm').value = '';
      state.passwordOpen = false;
      drawPassword(true);
      await refresh();
      setText('password-feedback', '管理员密码已保存。');
    } catch (e) {
      setText('password-feedback', e.message);
    }
  }

  function setPasswordOpen(open) {
    state.passwordOpen = open;
    if (!open) {
      $('password-new').value = '';
      $('password-confirm').value = '';
      setText('password-rule', '');
    }
    setText('password-feedback', '');
    drawPassword(state.passwordConfigured);
    if (open) {
      $('password-new').focus();
    }
  }

  // Service protection.
  async function saveSafety(event) {
    event.preventDefault();
    const number = (id) => $(id).valueAsNumber;
    const sessions = number('safety-sessions');
    const daily = number('safety-daily');
    const monthly = number('safety-monthly');
    const total = number('safety-total');
    const warning = number('safety-warning');
    const wholes = [sessions, daily, monthly, total];
    const ms = [daily, monthly, total].map((m) => m * kMinuteMs);
    if (
      !wholes.every(Number.isSafeInteger) ||
      !ms.every(Number.isSafeInteger) ||
      monthly < daily ||
      !Number.isFinite(warning)
    ) {
      setText('safety-feedback', '请输入整数人数和分钟，每月上限不能低于每日上限。');
      return;
    }
    setText('safety-feedback', '');
    try {
      await request('/api/safety', {
        test_total_audio_ms: ms[2],
        max_sessions: sessions,
        daily_audio_ms: ms[0],
        monthly_audio_ms: ms[1],
        warning_fen: Math.round(warning * 100),
        paused: $('safety-paused').checked,
      });
      state.safetyTouched = false;
      await refresh();
      setText('safety-feedback', '服务保护已保存。');
    } catch (e) {
      setText('safety-feedback', e.message);
    }
  }

  // Accounting export, saved under the server's file name.
  function fileNameFrom(disposition) {
    if (!disposition) {
      return '';
    }
    const extended = /filename\*\s*=\s*[^']*'[^']*'([^;]+)/i.exec(disposition);
    if (extended) {
      try {
        return decodeURIComponent(extended[1].trim());
      } catch {
        // Fall back to the plain name.
      }
    }
    const quoted = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(disposition);
    if (quoted) {
      return quoted[1].replace(/\\(.)/g, '$1');
    }
    const bare = /filename\s*=\s*([^;\s]+)/i.exec(disposition);
    return bare ? bare[1] : '';
  }

  async function exportUsage() {
    const button = $('export');
    button.disabled = true;
    setText('export-feedback', '');
    try {
      let res;
      try {
        res = await fetch('/api/accounting.csv', {
          headers: { Authorization: 'Bearer ' + state.credential },
          cache: 'no-store',
        });
      } catch {
        throw new Error(kExportFailed);
      }
      if (!res.ok) {
        throw new Error(await errorMessage(res, kExportFailed));
      }
      let blob;
      try {
        blob = await res.blob();
      } catch {
        throw new Error(kExportFailed);
      }
      const name = fileNameFrom(res.headers.get('Content-Disposition')) || kExportName;
      const url = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      link.hidden = true;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), kDownloadLifetimeMs);
      setText(
        'export-feedback',
        '用量表已导出。按北京时间流水统计，估算不等于实际账单；当天数据可能继续更新。',
      );
    } catch (e) {
      setText('export-feedback', e.message);
    } finally {
      button.disabled = false;
    }
  }

  // Privacy cleanup.
  async function cleanup() {
    const button = $('cleanup');
    button.disabled = true;
    setText('privacy-feedback', '');
    try {
      await request('/api/privacy/cleanup', {});
      await refresh();
      setText('privacy-feedback', '到期数据检查完成；累计额度及服务总量保留。');
    } catch (e) {
      setText('privacy-feedback', e.message);
    } finally {
      button.disabled = !state.cleanupAllowed;
    }
  }

  // The user editor.
  function updateDeleteButton() {
    const user = state.selected;
    const typed = $('delete-confirm').value.trim().toLowerCase();
    $('delete-account').disabled = !user || typed !== user.email;
  }

  async function openEditor(user) {
    state.selected = user;
    const b = user.balance || {};
    $('delete-confirm').value = '';
    updateDeleteButton();
    setText('delete-feedback', '');
    setText('editor-feedback', '');
    setText('editor-email', user.email);
    $('quota-grant').value = wholeMinutes(b.granted_ms);
    $('quota-daily').value =
      b.daily_limit_ms === null || b.daily_limit_ms === undefined ? '' : wholeMinutes(b.daily_limit_ms);
    setText('status-toggle', user.disabled ? '启用账号' : '停用账号');
    $('usage-chips').replaceChildren();
    $('editor').hidden = false;
    smoothScroll($('editor'));
    try {
      const days = await request(query('/api/usage', 'email', user.email));
      if (state.selected !== user) {
        return;
      }
      const chips = Array.isArray(days)
        ? days.map((d) => element('li', 'chip', d.day + ' · ' + minutes(d.used_ms)))
        : [];
      if (chips.length === 0) {
        chips.push(element('li', 'chip empty', '暂无使用记录'));
      }
      $('usage-chips').replaceChildren(...chips);
    } catch (e) {
      if (state.selected === user) {
        setText('editor-feedback', e.message);
      }
    }
  }

  function closeEditor() {
    state.selected = null;
    $('editor').hidden = true;
    $('delete-confirm').value = '';
    updateDeleteButton();
  }

  async function saveQuota(event) {
    event.preventDefault();
    const user = state.selected;
    if (!user) {
      return;
    }
    const input = quotaFrom($('quota-grant').value, $('quota-daily').value);
    if (input === null) {
      setText('editor-feedback', kQuotaInvalid);
      return;
    }
    setText('editor-feedback', '');
    try {
      await request('/api/quota', { email: user.email, ...input });
    } catch (e) {
      setText('editor-feedback', e.message);
      return;
    }
    // The editor closes, so the outcome goes to the page's message line.
    setText('message', '用户额度已保存');
    closeEditor();
    await refreshToMessage();
  }

  async function toggleStatus() {
    const user = state.selected;
    if (!user) {
      return;
    }
    setText('editor-feedback', '');
    try {
      await request('/api/status', { email: user.email, disabled: !user.disabled });
    } catch (e) {
      setText('editor-feedback', e.message);
      return;
    }
    setText('message', '账号状态已更新');
    closeEditor();
    await refreshToMessage();
  }

  // Someone else's requests for this address may have used up its daily
  // code requests; clearing them lets the user sign in at once.
  async function clearLimits() {
    const user = state.selected;
    if (!user) {
      return;
    }
    const button = $('clear-limits');
    button.disabled = true;
    setText('editor-feedback', '');
    try {
      await request('/api/users/sign-in-limits/clear', { email: user.email });
      if (state.selected === user) {
        setText('editor-feedback', '登录限制已解除，该邮箱可立即重新获取验证码。');
      }
    } catch (e) {
      if (state.selected === user) {
        setText('editor-feedback', e.message);
      }
    } finally {
      button.disabled = false;
    }
  }

  async function deleteAccount() {
    const user = state.selected;
    const confirmation = $('delete-confirm').value.trim().toLowerCase();
    if (!user || confirmation !== user.email) {
      setText('delete-feedback', '请输入当前账号的完整邮箱');
      return;
    }
    if (!window.confirm('确认注销 ' + user.email + '？这会断开翻译并删除账号关联信息，不能撤销。')) {
      return;
    }
    const button = $('delete-account');
    button.disabled = true;
    setText('delete-feedback', '');
    try {
      const answer = await request('/api/privacy/delete-account', {
        email: user.email,
        user_id: user.id,
        confirmation,
      });
      closeEditor();
      const done = typeof answer.message === 'string' ? answer.message : '';
      setText('message', done);
      try {
        await refresh();
      } catch (e) {
        setText('message', done + ' ' + e.message);
      }
    } catch (e) {
      setText('delete-feedback', e.message);
    } finally {
      updateDeleteButton();
    }
  }

  // Theme: "auto" follows the system; "light" and "dark" force one.
  function applyTheme(choice) {
    const theme = choice === 'light' || choice === 'dark' ? choice : 'auto';
    if (theme === 'auto') {
      document.documentElement.removeAttribute('data-theme');
    } else {
      document.documentElement.setAttribute('data-theme', theme);
    }
    for (const button of document.querySelectorAll('[data-theme-choice]')) {
      button.setAttribute('aria-pressed', String(button.dataset.themeChoice === theme));
    }
    return theme;
  }

  function navigate(button) {
    for (const other of document.querySelectorAll('#nav button')) {
      other.classList.toggle('active', other === button);
      if (other === button) {
        other.setAttribute('aria-current', 'true');
      } else {
        other.removeAttribute('aria-current');
      }
    }
    const target = $(button.dataset.section);
    if (target) {
      smoothScroll(target);
    }
  }

  let searchTimer = 0;

  function bind() {
    $('signin-form').addEventListener('submit', (event) => {
      event.preventDefault();
      enter();
    });
    $('logout').addEventListener('click', logout);
    $('refresh').addEventListener('click', () => {
      setText('message', '');
      refreshToMessage();
    });
    $('search').addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        if (signedIn()) {
          refreshToMessage();
        }
      }, kSearchDelayMs);
    });
    for (const button of document.querySelectorAll('#nav button')) {
      button.addEventListener('click', () => navigate(button));
    }
    for (const button of document.querySelectorAll('[data-theme-choice]')) {
      button.addEventListener('click', () => {
        storageSet(localStorage, kThemeKey, applyTheme(button.dataset.themeChoice));
      });
    }
    $('defaults-edit').addEventListener('click', openDefaults);
    $('defaults-cancel').addEventListener('click', () => {
      closeDefaults();
      setText('defaults-feedback', '');
    });
    $('defaults-form').addEventListener('submit', saveDefaults);
    $('password-change').addEventListener('click', () => setPasswordOpen(true));
    $('password-cancel').addEventListener('click', () => setPasswordOpen(false));
    $('password-new').addEventListener('input', showPasswordRule);
    $('password-confirm').addEventListener('input', showPasswordRule);
    $('password-form').addEventListener('submit', savePassword);
    const touched = () => {
      state.safetyTouched = true;
    };
    $('safety-form').addEventListener('input', touched);
    $('safety-form').addEventListener('change', touched);
    $('safety-form').addEventListener('submit', saveSafety);
    $('export').addEventListener('click', exportUsage);
    $('cleanup').addEventListener('click', cleanup);
    $('editor-close').addEventListener('click', closeEditor);
    $('quota-form').addEventListener('submit', saveQuota);
    $('status-toggle').addEventListener('click', toggleStatus);
    $('clear-limits').addEventListener('click', clearLimits);
    $('delete-confirm').addEventListener('input', updateDeleteButton);
    $('delete-account').addEventListener('click', deleteAccount);
  }

  async function showSetupState() {
    try {
      const s = await request('/api/setup-state', undefined, { anonymous: true });
      if (s.password_configured === false) {
        setText('signin-help', '首次进入：使用一次已有的管理口令，再设置你自己的管理员密码。');
        $('signin-secret').placeholder = '首次设置口令';
        setText('signin-label', '首次设置口令');
      }
    } catch {
      // The usual help text stays.
    }
  }

  function start() {
    applyTheme(storageGet(localStorage, kThemeKey));
    bind();
    showSetupState();
    const stored = storageGet(localStorage, kSessionKey) || storageGet(sessionStorage, kBootstrapKey);
    if (stored !== '') {
      state.credential = stored;
      refresh().then(showDashboard, () => {
        forgetCredentials();
      });
    }
    setInterval(() => {
      if (!signedIn()) {
        return;
      }
      refresh().catch((e) => {
        setText('connection', kNotConnected);
        setText('message', e.message);
      });
    }, kRefreshEveryMs);
  }

  start();
})();
