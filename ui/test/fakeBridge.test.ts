import { describe, expect, it } from 'vitest';
import { FakeBackend, defaultSettings } from './fakeBridge';

const rule = {
  name: 'Images',
  priority: 1,
  enabled: true,
  extensions: ['png'],
  destination: 'Images',
  action: 'move',
  folder_id: 0,
};

async function call(fake: FakeBackend, cmd: string, args: unknown) {
  const reply = JSON.parse(await fake.postMessage(JSON.stringify({ kind: 'invoke', cmd, args })));
  return reply as { ok: boolean; value?: unknown; error?: string };
}

// The fake must refuse what the backend's dispatcher refuses, or the front-end tests prove
// nothing about the argument keys and kinds they send.
describe('fake bridge strictness', () => {
  it.each([
    ['Get_rules_cmd', {}],
    ['get_rules_cmd ', {}],
    ['get_rules', {}],
    ['scan_folder', { path: '/x' }],
  ])('does not know the name %j', async (cmd, args) => {
    const fake = new FakeBackend();
    const reply = await call(fake, cmd, args);
    expect(reply).toEqual({ ok: false, error: `command ${cmd} not found` });
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['get_logs_cmd', { limit: '50' }, 'limit'],
    ['get_logs_cmd', { limit: 1.5 }, 'limit'],
    ['get_logs_cmd', { limit: 1e21 }, 'limit'],
    ['get_logs_cmd', {}, 'limit'],
    ['get_logs_cmd', null, 'limit'],
    ['get_logs_cmd', [50], 'limit'],
    ['import_rules_cmd', { path: '/r.json' }, 'replace'],
    ['import_rules_cmd', { path: '/r.json', replace: 1 }, 'replace'],
    ['add_folder_cmd', {}, 'path'],
    ['add_folder_cmd', { path: '/x', mode: null }, 'mode'],
    ['load_kavroignore_cmd', { folder_path: '/x' }, 'folderPath'],
    ['save_kavroignore_cmd', { folderPath: '/x', patterns: ['a', 1] }, 'patterns'],
    ['save_kavroignore_cmd', { folderPath: '/x', patterns: 'a,b' }, 'patterns'],
    ['show_notification', { title: 'Kavro' }, 'body'],
    ['undo_action_cmd', { id: null }, 'id'],
    ['add_rule_cmd', { rule: { ...rule, priority: 2 ** 31 } }, 'rule'],
    ['add_rule_cmd', { rule: { ...rule, priority: '1' } }, 'rule'],
    ['add_rule_cmd', { rule: { ...rule, enabled: 1 } }, 'rule'],
    ['add_rule_cmd', { rule: { ...rule, extensions: 'png,jpg' } }, 'rule'],
    ['add_rule_cmd', { rule: { ...rule, name: undefined, Name: 'x' } }, 'rule'],
    ['add_rule_cmd', { rule: null }, 'rule'],
    ['update_settings_cmd', { settings: { ...defaultSettings(), schedule_enabled: undefined } }, 'settings'],
    ['update_settings_cmd', { settings: { ...defaultSettings(), language: null } }, 'settings'],
    ['update_schedule_cmd', { schedule: [false, 1, null, null, null] }, 'schedule'],
  ])('%s with %j is refused for %s before it runs', async (cmd, args, key) => {
    const fake = new FakeBackend();
    const reply = await call(fake, cmd, args);
    expect(reply.ok).toBe(false);
    expect(reply.error).toContain(`\`${key}\``);
    expect(reply.error).toContain(`\`${cmd}\``);
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['get_rules_cmd', { anything: 1 }],
    ['add_rule_cmd', { rule: { ...rule, id: null, pattern: null, extra: [1] } }],
    ['add_rule_cmd', { rule: { ...rule, extensions: [], folder_id: -5 } }],
    ['update_schedule_cmd', { schedule: [false, 9, null, null, null, null] }],
    ['update_settings_cmd', { settings: { ...defaultSettings(), schedule_time_1: undefined, grace_period_seconds: -1 } }],
    ['get_logs_cmd', { limit: 50, extra: 'x' }],
  ])('%s accepts %j', async (cmd, args) => {
    const reply = await call(new FakeBackend(), cmd, args);
    expect(reply.ok).toBe(true);
  });

  it('names the first bad argument in table order', async () => {
    const reply = await call(new FakeBackend(), 'update_folder_mode_cmd', { mode: 3 });
    expect(reply.error).toContain('`id`');
  });

  it('refuses platform operations outside the grant', async () => {
    const fake = new FakeBackend();
    const op = async (service: string, name: string, args = {}) =>
      JSON.parse(await fake.postMessage(JSON.stringify({ kind: 'op', service, op: name, args })));
    expect(await op('window', 'set_size')).toEqual({ ok: false, error: 'not permitted: window.set_size' });
    expect((await op('opener', 'open_url', { url: 'file:///etc' })).ok).toBe(false);
    expect((await op('opener', 'open_url', { url: 'https://example.org' })).ok).toBe(true);
  });
});
