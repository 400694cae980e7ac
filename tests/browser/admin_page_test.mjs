// The admin page in headless Chromium against the real velmorad binary:
// sign-in, the operator's forms, the periodic refresh, export, privacy,
// themes and the narrow layout. Screenshots go to the artefact folder.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import {
  adminPost,
  artifacts,
  clean,
  createUser,
  fetches,
  journalBinary,
  load,
  openPage,
  quote,
  refused,
  signInWithToken,
  sql,
  startVelmorad,
  waitUntil,
} from './support.mjs';

const kTestTimeout = { timeout: 300000 };
// 12:00 on 2026-03-10 at UTC+8, for rows written on past days.
const kNoon = 1773115200000;
const kDay = 86400000;
const kMarkup = '<img src=x onerror=alert(1)>@example.com';

let browser;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
});

const text = (page, selector) => page.locator(selector).textContent();
const storageOf = (page) =>
  page.evaluate(() => ({
    session: localStorage.getItem('velmoraAdminSession'),
    token: sessionStorage.getItem('velmoraAdminToken'),
    theme: localStorage.getItem('velmoraAdminTheme'),
  }));

// The cells of every row of the user table, as shown.
async function tableRows(page) {
  return page.locator('#user-rows tr').evaluateAll((rows) =>
    rows.map((row) => [...row.cells].map((cell) => cell.textContent)),
  );
}

async function rowOf(page, email) {
  const rows = await tableRows(page);
  return rows.find((cells) => cells[0] === email);
}

async function openEditorOf(page, email) {
  await page.getByRole('button', { name: '管理 ' + email, exact: true }).click();
  await page.locator('#editor').waitFor({ state: 'visible' });
  // The daily usage has arrived, or its refusal is shown.
  await waitUntil('the daily usage of ' + email, async () =>
    (await page.locator('#usage-chips li').count()) > 0 || (await text(page, '#editor-feedback')) !== '');
}

describe('sign-in and the admin password', kTestTimeout, () => {
  let server;
  before(async () => {
    server = await startVelmorad();
  });
  after(async () => {
    await server?.stop();
  });

  test('first visit with the bootstrap token opens the dashboard without a login', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      assert.equal(
        await text(page, '#signin-help'),
        '首次进入：使用一次已有的管理口令，再设置你自己的管理员密码。',
      );
      assert.equal(await page.locator('#signin-secret').getAttribute('placeholder'), '首次设置口令');
      assert.equal(await text(page, '#signin-label'), '首次设置口令');
      assert.equal(await text(page, '#connection'), '本机内部连接');
      assert.ok(await page.locator('#nav').isHidden());

      await signInWithToken(page, server);
      assert.deepEqual(await fetches(page, '/api/login'), []);
      const calls = await fetches(page);
      for (const path of ['/api/summary', '/api/users', '/api/privacy']) {
        const call = calls.find((c) => c.path === path);
        assert.equal(call.auth, 'Bearer ' + server.token, path);
        assert.equal(call.status, 200, path);
      }
      assert.equal((await storageOf(page)).token, server.token);
      assert.equal((await storageOf(page)).session, null);
      assert.ok(await page.locator('#signin').isHidden());
      assert.ok(await page.locator('#nav').isVisible());
      assert.equal(await text(page, '#connection'), '服务运行中');
      assert.equal(await page.locator('#signin-secret').inputValue(), '');
      // Without a password the panel offers the form at once, with nothing to cancel.
      assert.equal(await text(page, '#password-state'), '尚未设置管理员密码');
      assert.equal(await text(page, '#password-hint'), '请设置密码，以后直接用它登录管理台。');
      assert.ok(await page.locator('#password-form').isVisible());
      assert.ok(await page.locator('#password-change').isHidden());
      assert.ok(await page.locator('#password-cancel').isHidden());
      assert.equal(await text(page, '#user-rows'), '暂无用户。');
      await clean(page);
    } finally {
      await page.closeAll();
    }
  });

  test('password rules while typing and on save, then the wrong and the right password', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      const fresh = page.locator('#password-new');
      const again = page.locator('#password-confirm');
      const cases = [
        ['abcdefghijk', '', '密码还差 1 位，至少需要 12 位。'],
        // Length counts characters, not UTF-16 units.
        ['😀'.repeat(11), '', '密码还差 1 位，至少需要 12 位。'],
        ['管理员密码管理员密码管理', '管理员密码管理员密码管理', ''],
        ['x'.repeat(129), '', '密码不能超过 128 位。'],
        [' abcdefghijkl', ' abcdefghijkl', '密码首尾不能有空格，也不能包含换行。'],
        ['abcdefghijkl\t', 'abcdefghijkl\t', '密码首尾不能有空格，也不能包含换行。'],
        ['abcdefghijkl', 'abcdefghijkm', '两次输入的密码不一致。'],
      ];
      for (const [password, confirmation, message] of cases) {
        await fresh.fill(password);
        await again.fill(confirmation);
        assert.equal(await text(page, '#password-rule'), message, JSON.stringify(password));
      }

      // A refused save sends nothing and puts the cursor where the fault is.
      await fresh.fill('abcdefghijk');
      await again.fill('abcdefghijk');
      await page.getByRole('button', { name: '保存密码' }).click();
      assert.equal(await text(page, '#password-rule'), '密码还差 1 位，至少需要 12 位。');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'password-new');
      await fresh.fill('correct horse battery');
      await again.fill('correct horse batterY');
      await page.getByRole('button', { name: '保存密码' }).click();
      assert.equal(await text(page, '#password-rule'), '两次输入的密码不一致。');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'password-confirm');
      assert.deepEqual(await fetches(page, '/api/password'), []);

      await again.fill('correct horse battery');
      await page.getByRole('button', { name: '保存密码' }).click();
      await waitUntil('the password saved', async () =>
        (await text(page, '#password-feedback')) === '管理员密码已保存。');
      const stored = await storageOf(page);
      assert.match(stored.session, /^admin_[A-Za-z0-9_-]{43}$/);
      assert.equal(stored.token, null);
      assert.equal(await text(page, '#password-state'), '管理员密码已设置');
      assert.equal(await text(page, '#password-hint'), '管理员密码用于进入管理台。');
      assert.ok(await page.locator('#password-form').isHidden());
      assert.ok(await page.locator('#password-change').isVisible());
      assert.equal(await fresh.inputValue(), '');
      await clean(page);

      await page.getByRole('button', { name: '退出' }).click();
      await page.locator('#signin').waitFor({ state: 'visible' });
      assert.ok(await page.locator('#dashboard').isHidden());
      assert.ok(await page.locator('#nav').isHidden());
      assert.equal(await text(page, '#connection'), '本机内部连接');
      assert.deepEqual(await storageOf(page), { session: null, token: null, theme: null });
      assert.equal((await fetches(page, '/api/logout'))[0].status, 200);

      // A wrong password is first tried as a bearer token, then as a login.
      const before = (await fetches(page)).length;
      await page.locator('#signin-secret').fill('wrong password 1');
      await page.getByRole('button', { name: '进入' }).click();
      await waitUntil('the login refusal', async () =>
        (await text(page, '#signin-error')) === '管理员密码不正确');
      const tried = (await fetches(page)).slice(before);
      assert.deepEqual(
        tried.map((c) => [c.method, c.path, c.auth, c.status]).sort(),
        [
          ['GET', '/api/privacy', 'Bearer wrong password 1', 401],
          ['GET', '/api/summary', 'Bearer wrong password 1', 401],
          ['GET', '/api/users', 'Bearer wrong password 1', 401],
          ['POST', '/api/login', 'Bearer', 401],
        ],
      );
      assert.equal(tried[3].path, '/api/login');
      assert.deepEqual(JSON.parse(tried[3].body), { password: 'wrong password 1' });
      assert.ok(await page.locator('#dashboard').isHidden());

      await page.locator('#signin-secret').fill('correct horse battery');
      await page.locator('#signin-secret').press('Enter');
      await page.locator('#dashboard').waitFor({ state: 'visible' });
      assert.equal(await text(page, '#signin-error'), '');
      assert.match((await storageOf(page)).session, /^admin_/);
      // The session outlives the page; the help text no longer asks for the token.
      await page.reload();
      await page.locator('#dashboard').waitFor({ state: 'visible' });
      assert.equal(await text(page, '#signin-help'), '使用管理员密码进入管理台。');
      await clean(page, [refused(401)]);
    } finally {
      await page.closeAll();
    }
  });

  test('a stored credential that no longer works is forgotten at load', async () => {
    const page = await openPage(browser, server, {
      storage: () => {
        if (!sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem('velmoraAdminSession', 'admin_expired');
          sessionStorage.setItem('velmoraAdminToken', 'old-bootstrap-token');
        }
      },
    });
    try {
      await page.goto('/');
      await waitUntil('the stored credentials removed', async () => {
        const s = await storageOf(page);
        return s.session === null && s.token === null;
      });
      assert.ok(await page.locator('#signin').isVisible());
      assert.ok(await page.locator('#dashboard').isHidden());
      await clean(page, [refused(401)]);
    } finally {
      await page.closeAll();
    }
  });
});

describe('users, quotas and defaults', kTestTimeout, () => {
  let server;
  before(async () => {
    server = await startVelmorad();
    await createUser(server, 'alice@example.com');
    await createUser(server, 'bob@example.com');
    // Two past days of usage for alice, and an address holding markup that
    // no sign-in would accept.
    sql(
      server,
      `INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason)
         SELECT 's_page1', id, ${kNoon - kDay}, ${kNoon - kDay + 1}, 120000, 'stopped' FROM users WHERE email='alice@example.com';
       INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason)
         SELECT 's_page2', id, ${kNoon}, ${kNoon + 1}, 300000, 'stopped' FROM users WHERE email='alice@example.com';
       INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at)
         SELECT 's_page1', id, 120000, ${kNoon - kDay} FROM users WHERE email='alice@example.com';
       INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at)
         SELECT 's_page2', id, 300000, ${kNoon} FROM users WHERE email='alice@example.com';
       UPDATE entitlements SET used_ms=420000 WHERE user_id=(SELECT id FROM users WHERE email='alice@example.com');
       INSERT INTO users(id,email,created_at) VALUES('u_markup',${quote(kMarkup)},1);
       INSERT INTO entitlements(user_id,granted_ms) VALUES('u_markup',600000);`,
    );
  });
  after(async () => {
    await server?.stop();
  });

  test('the user table shows every value as text', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      assert.deepEqual(await rowOf(page, 'alice@example.com'), [
        'alice@example.com',
        '7 分钟 / 30 分钟',
        '0 分钟 / 不限',
        '3月10日 12:00',
        '正常',
        '管理',
      ]);
      assert.deepEqual(await rowOf(page, kMarkup), [kMarkup, '0 分钟 / 10 分钟', '0 分钟 / 不限', '—', '正常', '管理']);
      assert.equal(await page.locator('#user-rows img').count(), 0);
      assert.equal(await text(page, '#fig-users'), '3');
      assert.equal(await text(page, '#fig-used'), '7 分钟');
      assert.equal(await text(page, '#fig-pilot'), '未配置');
      assert.equal(await text(page, '#defaults-grant'), '30 分钟');
      assert.equal(await text(page, '#defaults-daily'), '不限');

      await openEditorOf(page, kMarkup);
      assert.equal(await text(page, '#editor-email'), kMarkup);
      assert.equal(await page.locator('#editor img').count(), 0);
      // The address is no valid address for the usage route; the editor says so.
      await waitUntil('the usage refusal', async () => (await text(page, '#editor-feedback')) === '邮箱地址无效');
      await clean(page, [refused(400)]);
    } finally {
      await page.closeAll();
    }
  });

  test('the editor: daily usage, quota input rule, state change', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      await openEditorOf(page, 'alice@example.com');
      assert.equal(await text(page, '#editor-email'), 'alice@example.com');
      assert.deepEqual(await page.locator('#usage-chips li').allTextContents(), [
        '2026-03-10 · 5 分钟',
        '2026-03-09 · 2 分钟',
      ]);
      assert.equal(await page.locator('#quota-grant').inputValue(), '30');
      assert.equal(await page.locator('#quota-daily').inputValue(), '');
      assert.equal(await text(page, '#status-toggle'), '停用账号');

      const save = page.getByRole('button', { name: '保存额度' });
      for (const [grant, daily] of [['30', '1.5'], ['30', '-1'], ['', '5'], ['1.5', ''], ['30', 'ten']]) {
        await page.locator('#quota-grant').fill(grant);
        await page.locator('#quota-daily').fill(daily);
        await save.click();
        assert.equal(await text(page, '#editor-feedback'), '请输入非负整数分钟', grant + ' ' + daily);
      }
      assert.deepEqual(await fetches(page, '/api/quota'), []);

      // An empty daily limit is no limit.
      await page.locator('#quota-grant').fill('40');
      await page.locator('#quota-daily').fill('');
      await save.click();
      await waitUntil('the quota saved', async () => (await text(page, '#message')) === '用户额度已保存');
      assert.deepEqual(JSON.parse((await fetches(page, '/api/quota'))[0].body), {
        email: 'alice@example.com',
        grant_minutes: 40,
        daily_limit_minutes: null,
      });
      assert.ok(await page.locator('#editor').isHidden());
      await waitUntil('the new grant in the table', async () =>
        (await rowOf(page, 'alice@example.com'))[1] === '7 分钟 / 40 分钟');

      await openEditorOf(page, 'alice@example.com');
      await page.locator('#quota-daily').fill(' 10 ');
      await save.click();
      await waitUntil('the daily limit in the table', async () =>
        (await rowOf(page, 'alice@example.com'))[2] === '0 分钟 / 10 分钟');

      // The server's refusal stays in the open editor.
      await openEditorOf(page, 'alice@example.com');
      assert.equal(await page.locator('#quota-daily').inputValue(), '10');
      await page.locator('#quota-grant').fill('1');
      await save.click();
      await waitUntil('the refusal', async () =>
        (await text(page, '#editor-feedback')) === '用户不存在，或总额度低于已使用时长');
      assert.ok(await page.locator('#editor').isVisible());

      // Clearing the sign-in limits keeps the editor open and says so there.
      await page.getByRole('button', { name: '解除登录限制' }).click();
      await waitUntil('the limits cleared', async () =>
        (await text(page, '#editor-feedback')) === '登录限制已解除，该邮箱可立即重新获取验证码。');
      assert.deepEqual(JSON.parse((await fetches(page, '/api/users/sign-in-limits/clear'))[0].body), {
        email: 'alice@example.com',
      });
      assert.ok(await page.locator('#editor').isVisible());

      await page.getByRole('button', { name: '停用账号' }).click();
      await waitUntil('the state saved', async () => (await text(page, '#message')) === '账号状态已更新');
      assert.deepEqual(JSON.parse((await fetches(page, '/api/status'))[0].body), {
        email: 'alice@example.com',
        disabled: true,
      });
      await waitUntil('the state in the table', async () => (await rowOf(page, 'alice@example.com'))[4] === '已停用');
      await openEditorOf(page, 'alice@example.com');
      assert.equal(await text(page, '#status-toggle'), '启用账号');
      await page.getByRole('button', { name: '启用账号' }).click();
      await waitUntil('the state back', async () => (await rowOf(page, 'alice@example.com'))[4] === '正常');
      await clean(page, [refused(400)]);
    } finally {
      await page.closeAll();
    }
  });

  test('new-user defaults', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      await page.getByRole('button', { name: '修改默认额度' }).click();
      assert.equal(await page.locator('#defaults-grant-input').inputValue(), '30');
      assert.equal(await page.locator('#defaults-daily-input').inputValue(), '');
      await page.locator('#defaults-grant-input').fill('1.5');
      await page.getByRole('button', { name: '保存', exact: true }).click();
      assert.equal(await text(page, '#defaults-feedback'), '请输入非负整数分钟');
      assert.deepEqual(await fetches(page, '/api/defaults'), []);

      await page.locator('#defaults-grant-input').fill('45');
      await page.locator('#defaults-daily-input').fill('20');
      await page.getByRole('button', { name: '保存', exact: true }).click();
      await waitUntil('the defaults saved', async () =>
        (await text(page, '#defaults-feedback')) === '新用户默认额度已保存');
      assert.deepEqual(JSON.parse((await fetches(page, '/api/defaults'))[0].body), {
        grant_minutes: 45,
        daily_limit_minutes: 20,
      });
      assert.ok(await page.locator('#defaults-form').isHidden());
      assert.equal(await text(page, '#defaults-grant'), '45 分钟');
      assert.equal(await text(page, '#defaults-daily'), '20 分钟');

      await page.getByRole('button', { name: '修改默认额度' }).click();
      assert.equal(await page.locator('#defaults-daily-input').inputValue(), '20');
      await page.locator('#defaults-daily-input').fill('');
      await page.getByRole('button', { name: '保存', exact: true }).click();
      await waitUntil('no daily limit', async () => (await text(page, '#defaults-daily')) === '不限');
      assert.equal(JSON.parse((await fetches(page, '/api/defaults'))[1].body).daily_limit_minutes, null);
      await clean(page);
    } finally {
      await page.closeAll();
    }
  });

  test('the delete button needs the exact address, in any letter case', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      await openEditorOf(page, 'bob@example.com');
      const button = page.locator('#delete-account');
      const field = page.locator('#delete-confirm');
      await page.locator('#editor summary').click();
      assert.ok(await button.isDisabled());
      for (const [typed, enabled] of [
        ['bob@example.co', false],
        ['  BOB@Example.COM ', true],
        ['bob@example.com', true],
        ['bob@example.com.', false],
        ['alice@example.com', false],
        ['', false],
      ]) {
        await field.fill(typed);
        assert.equal(await button.isEnabled(), enabled, JSON.stringify(typed));
      }

      await field.fill(' Bob@Example.com');
      const dialogs = [];
      page.once('dialog', (d) => {
        dialogs.push(d.message());
        d.dismiss();
      });
      await button.click();
      await waitUntil('the confirmation dialog', async () => dialogs.length === 1);
      assert.equal(dialogs[0], '确认注销 bob@example.com？这会断开翻译并删除账号关联信息，不能撤销。');
      assert.deepEqual(await fetches(page, '/api/privacy/delete-account'), []);

      // Without a verified deletion journal the service refuses; the page says so.
      page.once('dialog', (d) => d.accept());
      await button.click();
      await waitUntil('the refusal', async () =>
        (await text(page, '#delete-feedback')) === '注销未完成，请刷新账号并检查注销保护状态');
      const call = (await fetches(page, '/api/privacy/delete-account'))[0];
      const body = JSON.parse(call.body);
      assert.equal(body.email, 'bob@example.com');
      assert.equal(body.confirmation, 'bob@example.com');
      assert.match(body.user_id, /^u_/);
      assert.ok(await button.isEnabled());
      assert.ok(await page.locator('#editor').isVisible());
      // Cleanup is off in this service.
      assert.match(await text(page, '#privacy-line'), /^自动清理未启用/);
      assert.ok(await page.locator('#cleanup').isDisabled());
      await clean(page, [refused(409)]);
    } finally {
      await page.closeAll();
    }
  });

  test('the search refreshes once, 250 ms after the last keystroke', async () => {
    const page = await openPage(browser, server, { clock: Date.now() });
    try {
      await load(page);
      await signInWithToken(page, server);
      await page.clock.pauseAt(Date.now() + 1000);
      const searches = async () => (await fetches(page, '/api/users')).filter((c) => c.search !== '?search=');
      const search = page.locator('#search');
      await search.pressSequentially('al');
      await page.clock.runFor(200);
      await search.pressSequentially('i');
      await page.clock.runFor(200);
      await search.pressSequentially('c');
      await page.clock.runFor(249);
      assert.deepEqual(await searches(), []);
      await page.clock.runFor(1);
      await waitUntil('the search answered', async () => (await tableRows(page)).length === 1);
      await page.clock.runFor(1000);
      assert.deepEqual(
        (await searches()).map((c) => c.search),
        ['?search=alic'],
      );
      assert.equal((await tableRows(page))[0][0], 'alice@example.com');

      // Spaces around the text are not searched for; markup is sent encoded.
      await search.fill('  <img  ');
      await page.clock.runFor(250);
      await waitUntil('the second search', async () => (await searches()).length === 2);
      assert.equal((await searches())[1].search, '?search=%3Cimg');
      await waitUntil('the markup user found', async () => (await tableRows(page))[0][0] === kMarkup);
      await search.fill('nobody');
      await page.clock.runFor(250);
      await waitUntil('the empty list', async () => (await text(page, '#user-rows')) === '暂无用户。');
      await clean(page);
    } finally {
      await page.closeAll();
    }
  });
});

describe('service protection and the periodic refresh', kTestTimeout, () => {
  let server;
  before(async () => {
    server = await startVelmorad();
  });
  after(async () => {
    await server?.stop();
  });

  test('the 30-second refresh never overwrites the form being edited', async () => {
    const page = await openPage(browser, server, { clock: Date.now() });
    try {
      await load(page);
      await signInWithToken(page, server);
      await page.clock.pauseAt(Date.now() + 1000);
      assert.equal(await page.locator('#safety-sessions').inputValue(), '2');
      assert.equal(await page.locator('#safety-daily').inputValue(), '30');
      assert.equal(await page.locator('#safety-monthly').inputValue(), '300');
      assert.equal(await page.locator('#safety-total').inputValue(), '0');
      assert.equal(await page.locator('#safety-warning').inputValue(), '1');
      assert.equal(await text(page, '#live-active'), '0 / 2 人');
      assert.equal(await text(page, '#live-cost'), '¥0.0000');

      const summaries = async () => (await fetches(page, '/api/summary')).length;
      const tick = async () => {
        const before = await summaries();
        await page.clock.runFor(30000);
        await waitUntil('the periodic refresh', async () => {
          const done = (await fetches(page, '/api/summary')).slice(before);
          return done.length === 1 && done[0].status !== 0;
        });
      };
      const settings = (maxSessions, paused) => ({
        test_total_audio_ms: 0,
        max_sessions: maxSessions,
        daily_audio_ms: 1800000,
        monthly_audio_ms: 18000000,
        warning_fen: 100,
        paused,
      });

      // Another operator changes the settings while this one edits.
      await page.locator('#safety-daily').fill('45');
      await adminPost(server, '/api/safety', settings(3, true));
      await tick();
      await waitUntil('the live figures updated', async () => (await text(page, '#live-active')) === '0 / 3 人');
      assert.match(await text(page, '#cost-note'), /^服务已暂停 · /);
      assert.equal(await page.locator('#safety-daily').inputValue(), '45');
      assert.equal(await page.locator('#safety-sessions').inputValue(), '2');
      assert.equal(await page.locator('#safety-paused').isChecked(), false);

      // The page checks before sending.
      await page.locator('#safety-monthly').fill('40');
      await page.getByRole('button', { name: '保存服务保护' }).click();
      assert.equal(await text(page, '#safety-feedback'), '请输入整数人数和分钟，每月上限不能低于每日上限。');
      await page.locator('#safety-monthly').fill('300');
      await page.locator('#safety-sessions').fill('1.5');
      await page.getByRole('button', { name: '保存服务保护' }).click();
      assert.equal(await text(page, '#safety-feedback'), '请输入整数人数和分钟，每月上限不能低于每日上限。');
      await page.locator('#safety-sessions').fill('');
      await page.getByRole('button', { name: '保存服务保护' }).click();
      assert.equal(await text(page, '#safety-feedback'), '请输入整数人数和分钟，每月上限不能低于每日上限。');
      assert.deepEqual(await fetches(page, '/api/safety'), []);

      await page.locator('#safety-sessions').fill('4');
      await page.locator('#safety-warning').fill('0.29');
      await page.getByRole('button', { name: '保存服务保护' }).click();
      await waitUntil('the protection saved', async () =>
        (await text(page, '#safety-feedback')) === '服务保护已保存。');
      assert.deepEqual(JSON.parse((await fetches(page, '/api/safety'))[0].body), {
        test_total_audio_ms: 0,
        max_sessions: 4,
        daily_audio_ms: 2700000,
        monthly_audio_ms: 18000000,
        warning_fen: 29,
        paused: false,
      });
      assert.doesNotMatch(await text(page, '#cost-note'), /服务已暂停/);

      // Once saved, the refresh fills the form again.
      await adminPost(server, '/api/safety', settings(5, false));
      await tick();
      await waitUntil('the form refilled', async () => (await page.locator('#safety-sessions').inputValue()) === '5');
      assert.equal(await page.locator('#safety-daily').inputValue(), '30');

      // An open defaults form keeps what is typed in it.
      await page.getByRole('button', { name: '修改默认额度' }).click();
      await page.locator('#defaults-grant-input').fill('77');
      await tick();
      assert.ok(await page.locator('#defaults-form').isVisible());
      assert.equal(await page.locator('#defaults-grant-input').inputValue(), '77');

      // A failing periodic refresh marks the connection lost but keeps the dashboard.
      assert.equal(await text(page, '#connection'), '服务运行中');
      await server.stop();
      await page.clock.runFor(30000);
      await waitUntil('the lost connection', async () => (await text(page, '#connection')) === '本机内部连接');
      assert.equal(await text(page, '#message'), '请求失败');
      assert.ok(await page.locator('#dashboard').isVisible());
      await clean(page, [/net::ERR_CONNECTION_REFUSED/]);
    } finally {
      await page.closeAll();
    }
  });
});

describe('accounting export', kTestTimeout, () => {
  let server;
  before(async () => {
    server = await startVelmorad();
  });
  after(async () => {
    await server?.stop();
  });

  async function exportOnce(page) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '导出用量表（CSV）' }).click(),
    ]);
    const path = await download.path();
    return { name: download.suggestedFilename(), body: readFileSync(path) };
  }

  test('the file keeps the server name, or the default name without one', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      const done = '用量表已导出。按北京时间流水统计，估算不等于实际账单；当天数据可能继续更新。';

      const served = await exportOnce(page);
      assert.match(served.name, /^Calvaret-usage-\d{4}-\d{2}-\d{2}-\d{4}-\d{2}-\d{2}\.csv$/);
      assert.equal(served.body.subarray(0, 3).toString('hex'), 'efbbbf');
      await waitUntil('the export message', async () => (await text(page, '#export-feedback')) === done);
      assert.equal((await fetches(page, '/api/accounting.csv'))[0].auth, 'Bearer ' + server.token);

      // The same answer without its Content-Disposition header.
      await page.route('**/api/accounting.csv', async (route) => {
        const response = await route.fetch();
        const headers = response.headers();
        delete headers['content-disposition'];
        await route.fulfill({ response, headers });
      });
      const unnamed = await exportOnce(page);
      assert.equal(unnamed.name, 'Calvaret-usage.csv');
      assert.deepEqual(unnamed.body, served.body);
      assert.ok(await page.getByRole('button', { name: '导出用量表（CSV）' }).isEnabled());
      await page.unrouteAll();

      // Failures: the server's message, else the page's own.
      for (const [answer, message] of [
        [{ status: 400, contentType: 'application/json', body: '{"error":{"code":"invalid_dates","message":"请选择截至今天的最多 31 天日期范围"}}\n' }, '请选择截至今天的最多 31 天日期范围'],
        [{ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }, '导出失败'],
      ]) {
        await page.route('**/api/accounting.csv', (route) => route.fulfill(answer));
        await page.getByRole('button', { name: '导出用量表（CSV）' }).click();
        await waitUntil('the export failure', async () => (await text(page, '#export-feedback')) === message);
        assert.ok(await page.getByRole('button', { name: '导出用量表（CSV）' }).isEnabled());
        await page.unrouteAll();
      }
      await clean(page, [refused(400, 502)]);
    } finally {
      await page.closeAll();
    }
  });
});

describe('privacy: cleanup and account deletion', kTestTimeout, () => {
  let server;
  before(async () => {
    assert.ok(journalBinary, 'the velmora-journal binary is known');
    server = await startVelmorad({ privacy: true, cleanup: true });
    await createUser(server, 'carol@example.com');
    await createUser(server, 'dave@example.com');
  });
  after(async () => {
    await server?.stop();
  });

  test('cleanup runs on demand and a confirmed deletion removes the account', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      await signInWithToken(page, server);
      assert.match(await text(page, '#privacy-line'), /^自动清理已启用 · /);
      assert.match(await text(page, '#privacy-line'), /注销保护记录 0 条/);
      await page.getByRole('button', { name: '检查到期数据' }).click();
      await waitUntil('the cleanup', async () =>
        (await text(page, '#privacy-feedback')) === '到期数据检查完成；累计额度及服务总量保留。');
      assert.doesNotMatch(await text(page, '#privacy-line'), /上次清理 —/);

      await openEditorOf(page, 'carol@example.com');
      await page.locator('#editor summary').click();
      await page.locator('#delete-confirm').fill('CAROL@example.com');
      page.once('dialog', (d) => d.accept());
      await page.locator('#delete-account').click();
      await waitUntil('the deletion', async () =>
        (await text(page, '#message')) === '账号关联信息已删除，旧登录已失效；备份清理等待运维同步');
      assert.ok(await page.locator('#editor').isHidden());
      await waitUntil('the account gone', async () => (await rowOf(page, 'carol@example.com')) === undefined);
      assert.ok(await rowOf(page, 'dave@example.com'));
      assert.match(await text(page, '#privacy-line'), /注销保护记录 1 条/);
      await clean(page);
    } finally {
      await page.closeAll();
    }
  });
});

describe('themes, labels and layout', kTestTimeout, () => {
  let server;
  before(async () => {
    server = await startVelmorad();
    await createUser(server, 'erin.long.address.for.layout@example.com');
    await createUser(server, 'frank@example.com');
  });
  after(async () => {
    await server?.stop();
  });

  const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  test('the theme switch is stored, and auto follows the system with the same colours', async () => {
    const light = await openPage(browser, server, { colorScheme: 'light' });
    const dark = await openPage(browser, server, { colorScheme: 'dark' });
    try {
      await load(light);
      await load(dark);
      const autoLight = await background(light);
      const autoDark = await background(dark);
      assert.notEqual(autoLight, autoDark);
      assert.equal(await light.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
      assert.equal(await light.getByRole('button', { name: '自动' }).getAttribute('aria-pressed'), 'true');

      await light.getByRole('button', { name: '深色' }).click();
      assert.equal(await light.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await background(light), autoDark);
      assert.equal((await storageOf(light)).theme, 'dark');
      await light.reload();
      assert.equal(await background(light), autoDark);
      assert.equal(await light.getByRole('button', { name: '深色' }).getAttribute('aria-pressed'), 'true');

      await dark.getByRole('button', { name: '浅色' }).click();
      assert.equal(await background(dark), autoLight);
      await light.getByRole('button', { name: '自动' }).click();
      assert.equal(await light.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
      assert.equal(await background(light), autoLight);
      assert.equal((await storageOf(light)).theme, 'auto');
      await clean(light);
      await clean(dark);
    } finally {
      await light.closeAll();
      await dark.closeAll();
    }
  });

  test('every control is labelled and reachable by keyboard', async () => {
    const page = await openPage(browser, server);
    try {
      await load(page);
      // Sign in with the keyboard alone.
      let focused = '';
      for (let i = 0; i < 20 && focused !== 'signin-secret'; ++i) {
        await page.keyboard.press('Tab');
        focused = await page.evaluate(() => document.activeElement.id);
      }
      assert.equal(focused, 'signin-secret');
      await page.keyboard.type(server.token);
      await page.keyboard.press('Enter');
      await page.locator('#dashboard').waitFor({ state: 'visible' });
      // The navigation marks the section it went to.
      await page.locator('#nav').getByRole('button', { name: '数据' }).click();
      assert.deepEqual(
        await page.locator('#nav button[aria-current="true"]').allTextContents(),
        ['数据'],
      );
      await openEditorOf(page, 'frank@example.com');
      await page.getByRole('button', { name: '修改默认额度' }).click();

      const unlabelled = await page.evaluate(() => {
        const names = [];
        for (const el of document.querySelectorAll('input, button, select, textarea, summary')) {
          const label =
            (el.labels && [...el.labels].map((l) => l.textContent.trim()).join(' ')) ||
            el.getAttribute('aria-label') ||
            (el.getAttribute('aria-labelledby') || '')
              .split(' ')
              .map((id) => document.getElementById(id)?.textContent.trim() || '')
              .join('') ||
            (el.tagName !== 'INPUT' ? el.textContent.trim() : '');
          if (!label || el.tabIndex < 0) {
            names.push(el.outerHTML.slice(0, 80));
          }
        }
        return names;
      });
      assert.deepEqual(unlabelled, []);
      await clean(page);
    } finally {
      await page.closeAll();
    }
  });

  test('screenshots in light and dark at 1280 and 600 pixels; nothing wider than 600', async () => {
    for (const width of [1280, 600]) {
      for (const colorScheme of ['light', 'dark']) {
        const page = await openPage(browser, server, { width, colorScheme });
        try {
          await load(page);
          await page.screenshot({ path: join(artifacts, `admin-signin-${colorScheme}-${width}.png`) });
          await signInWithToken(page, server);
          await openEditorOf(page, 'erin.long.address.for.layout@example.com');
          await page.evaluate(() => window.scrollTo(0, 0));
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `the page is ${overflow} pixels wider than ${width}`);
          const nav = await page.locator('#nav').isVisible();
          assert.equal(nav, width > 820, 'navigation shown only on wide screens');
          await page.screenshot({
            path: join(artifacts, `admin-dashboard-${colorScheme}-${width}.png`),
            fullPage: true,
          });
          await clean(page);
        } finally {
          await page.closeAll();
        }
      }
    }
  });
});
