// The page's only way to the desktop shell: a script message handler `kavro` that answers every
// JSON text it is given, and `window.__kavro__.deliver` through which the shell pushes events.

type Reply = { ok: true; value?: unknown } | { ok: false; error?: unknown };

interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

type EventHandler = (payload: unknown) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kavro?: MessageHandler } };
    __kavro__?: { deliver(event: string, payloadText: string): void };
  }
}

const NO_BRIDGE = 'Kavro bridge is not available';

/** Turns whatever a failed call produced into the bare text that callers log or show. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

function parseReply(raw: unknown): Reply {
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (reply === null || typeof reply !== 'object' || !('ok' in reply)) {
    throw new Error('Malformed reply from the shell');
  }
  return reply as Reply;
}

async function post(message: object): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.kavro;
  if (!handler) throw NO_BRIDGE;
  let reply: Reply;
  try {
    reply = parseReply(await handler.postMessage(JSON.stringify(message)));
  } catch (reason) {
    throw errorText(reason);
  }
  if (reply.ok) return reply.value ?? null;
  throw errorText(reply.error);
}

/** Calls one of the application's own commands; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ kind: 'invoke', cmd, args }) as Promise<T>;
}

/** Calls an operation of a platform service (events, window, dialog, notification, opener). */
export function serviceOp<T = unknown>(
  service: string,
  op: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return post({ kind: 'op', service, op, args }) as Promise<T>;
}

const handlers = new Map<string, Set<EventHandler>>();
const shellIds = new Map<string, Promise<unknown>>();

function parsePayload(text: unknown): unknown {
  if (typeof text !== 'string') return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function deliver(event: string, payloadText: string): void {
  const set = handlers.get(event);
  if (!set) return;
  const payload = parsePayload(payloadText);
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`listener for ${event} failed:`, error);
    }
  }
}

/** Installs the page function the shell calls with (event, payload text); idempotent. */
export function installDeliver(): void {
  if (!window.__kavro__) window.__kavro__ = { deliver };
}

installDeliver();

// One shell subscription per event name, however many local listeners share it, so the
// shell never delivers the same event twice to this page.
function subscribeShell(event: string): Promise<unknown> {
  let id = shellIds.get(event);
  if (!id) {
    id = serviceOp('event', 'listen', { event });
    shellIds.set(event, id);
    id.catch(() => shellIds.delete(event));
  }
  return id;
}

function unsubscribeShell(event: string): void {
  const id = shellIds.get(event);
  shellIds.delete(event);
  id?.then((value) => serviceOp('event', 'unlisten', { event, id: value })).catch(() => {});
}

/** Subscribes to a backend event; resolves with the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  installDeliver();
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  const entry = handler as EventHandler;
  set.add(entry);
  try {
    await subscribeShell(event);
  } catch (error) {
    set.delete(entry);
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    set!.delete(entry);
    if (set!.size === 0) {
      handlers.delete(event);
      unsubscribeShell(event);
    }
  };
}

export interface NotificationSubscription {
  unregister(): Promise<void>;
}

/**
 * Subscribes to clicks on the system's notifications. The Linux shell refuses this, so the
 * promise rejects there; where it is granted, clicks arrive as the event "actionPerformed".
 */
export async function onNotificationAction(
  handler: (event: unknown) => void,
): Promise<NotificationSubscription> {
  await serviceOp('notification', 'on_action', {});
  let set = handlers.get('actionPerformed');
  if (!set) handlers.set('actionPerformed', (set = new Set()));
  set.add(handler);
  return {
    unregister: async () => {
      set!.delete(handler);
    },
  };
}

/** Moves the calling window with the pointer; used by drag regions. */
export function startDragging(): Promise<void> {
  return serviceOp<void>('window', 'start_dragging', {});
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export function openDialog(options: {
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}): Promise<string | string[] | null> {
  return serviceOp('dialog', 'open', {
    filters: options.filters ?? [],
    multiple: options.multiple ?? false,
    directory: options.directory ?? false,
  });
}

export function saveDialog(options: {
  filters?: DialogFilter[];
  defaultPath?: string;
}): Promise<string | null> {
  const args: Record<string, unknown> = { filters: options.filters ?? [] };
  if (options.defaultPath !== undefined) args.defaultPath = options.defaultPath;
  return serviceOp('dialog', 'save', args);
}

/** The command client: one named command with one argument object (empty when none is given). */
export function callCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(cmd, args ?? {});
}
