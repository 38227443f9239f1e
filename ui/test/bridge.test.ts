import { describe, expect, it, vi } from 'vitest';
import {
  callCommand,
  errorText,
  listen,
  onNotificationAction,
  openDialog,
  saveDialog,
  serviceOp,
  startDragging,
} from '../src/bridge';
import { installFakeBridge } from './fakeBridge';

function recordingHandler(answer: (message: Record<string, unknown>) => unknown) {
  const sent: unknown[] = [];
  window.webkit = {
    messageHandlers: {
      kavro: {
        postMessage: async (text: string) => {
          sent.push(text);
          return answer(JSON.parse(text));
        },
      },
    },
  };
  return sent;
}

describe('command client', () => {
  it('sends one JSON text with the name and an empty object when no arguments are given', async () => {
    const sent = recordingHandler(() => JSON.stringify({ ok: true, value: [1] }));
    await expect(callCommand('get_rules_cmd')).resolves.toEqual([1]);
    await callCommand('get_logs_cmd', { limit: 50 });
    expect(sent).toEqual([
      '{"kind":"invoke","cmd":"get_rules_cmd","args":{}}',
      '{"kind":"invoke","cmd":"get_logs_cmd","args":{"limit":50}}',
    ]);
  });

  it.each([
    ['a JSON reply text', JSON.stringify({ ok: true, value: null }), null],
    ['a missing value', JSON.stringify({ ok: true }), null],
    ['an already parsed reply', { ok: true, value: 'x' }, 'x'],
  ])('resolves %s', async (_, reply, value) => {
    recordingHandler(() => reply);
    await expect(callCommand('get_downloads_folder')).resolves.toEqual(value);
  });

  it.each([
    ['the bare error text', () => JSON.stringify({ ok: false, error: 'Path is empty' }), 'Path is empty'],
    ['a refused call', () => Promise.reject(new Error('not permitted: window.set_size')), 'not permitted: window.set_size'],
    ['a malformed reply', () => '{"value":1}', 'Malformed reply from the shell'],
  ])('rejects with %s', async (_, answer, text) => {
    recordingHandler(answer as () => unknown);
    await expect(callCommand('open_folder_cmd', { path: '' })).rejects.toBe(text);
  });

  it('rejects with a text when the page has no bridge', async () => {
    delete window.webkit;
    await expect(callCommand('get_rules_cmd')).rejects.toBe('Kavro bridge is not available');
  });

  it('sends platform operations with their service name', async () => {
    const sent = recordingHandler(() => JSON.stringify({ ok: true, value: null }));
    await serviceOp('window', 'start_dragging');
    expect(sent).toEqual(['{"kind":"op","service":"window","op":"start_dragging","args":{}}']);
  });

  const filters = [{ name: 'JSON', extensions: ['json'] }];
  it.each<[string, () => Promise<unknown>, object]>([
    ['start_dragging', () => startDragging(), { service: 'window', op: 'start_dragging', args: {} }],
    [
      'an open dialog with defaults',
      () => openDialog({ filters }),
      { service: 'dialog', op: 'open', args: { filters, multiple: false, directory: false } },
    ],
    [
      'a folder picker',
      () => openDialog({ directory: true }),
      { service: 'dialog', op: 'open', args: { filters: [], multiple: false, directory: true } },
    ],
    [
      'a save dialog',
      () => saveDialog({ filters, defaultPath: 'kavro-rules.json' }),
      { service: 'dialog', op: 'save', args: { filters, defaultPath: 'kavro-rules.json' } },
    ],
  ])('asks the shell for %s', async (_, ask, expected) => {
    const fake = installFakeBridge(window, { dialogAnswers: ['/tmp/x.json'] });
    await ask();
    expect(fake.ops).toEqual([expected]);
  });

  it('answers a cancelled dialog with null', async () => {
    installFakeBridge(window, { dialogAnswers: [null] });
    await expect(openDialog({})).resolves.toBeNull();
  });

  it.each([
    ['text', 'x', 'x'],
    ['error', new Error('boom'), 'boom'],
    ['object', { a: 1 }, '{"a":1}'],
  ])('errorText of a %s', (_, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe('backend events', () => {
  it('delivers parsed payloads to every local listener and subscribes the shell once', async () => {
    const fake = installFakeBridge(window);
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen('file-organized', first);
    const stopSecond = await listen('file-organized', second);
    expect(fake.ops.filter((op) => op.op === 'listen')).toHaveLength(1);

    fake.emit('file-organized', { file: 'a<b>.txt', success: true });
    expect(first).toHaveBeenCalledWith({ file: 'a<b>.txt', success: true });
    expect(second).toHaveBeenCalledTimes(1);

    stopFirst();
    fake.emit('file-organized', { success: false });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);

    stopSecond();
    stopSecond();
    await vi.waitFor(() => expect(fake.listeners.size).toBe(0));
    expect(fake.ops.filter((op) => op.op === 'unlisten')).toHaveLength(1);
  });

  it('ignores events nobody listens to and keeps going after a throwing listener', async () => {
    const fake = installFakeBridge(window);
    const later = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const stopA = await listen('file-organized', () => {
      throw new Error('bad listener');
    });
    const stopB = await listen('file-organized', later);
    window.__kavro__!.deliver('file-detected', '{}');
    window.__kavro__!.deliver('file-organized', 'not json');
    expect(later).toHaveBeenCalledWith('not json');
    stopA();
    stopB();
    expect(fake.emit('file-detected', {})).toBe(false);
  });

  it('fails the subscription when the shell refuses it and keeps no listener', async () => {
    recordingHandler(() => JSON.stringify({ ok: false, error: 'not permitted: event.listen' }));
    const handler = vi.fn();
    await expect(listen('file-organized', handler)).rejects.toBe('not permitted: event.listen');
    window.__kavro__!.deliver('file-organized', '{}');
    expect(handler).not.toHaveBeenCalled();
  });

  it('reports that notification clicks cannot be subscribed on this platform', async () => {
    installFakeBridge(window);
    await expect(onNotificationAction(() => {})).rejects.toBe('not supported: notification.on_action');
  });
});
