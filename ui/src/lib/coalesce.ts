// A reload that many triggers may ask for at once. A burst of backend events (thousands of files
// organized in one pass) must not turn into one reload per event: every reload is a database
// query on the backend's event-loop thread, and a queue of them freezes the program. So while a
// reload runs, further requests only mark it due; one more runs after it has answered, so the
// last state still reaches the page.

export interface CoalescedReload {
  /** Asks for a reload: starts one unless one is running or about to start. */
  request(): void;
  /** Forgets every reload in flight or waiting (a page's store starting afresh). */
  reset(): void;
}

/**
 * Wraps `run` so that requests coalesce. Requests made in the same task share one start (the
 * page's listeners of one event), and a start comes at least `gapMs` after the previous one, so
 * that a long burst costs a few reloads a second rather than one after another without rest.
 */
export function coalesce(run: () => Promise<unknown>, gapMs: number): CoalescedReload {
  let running = false;
  let due = false;
  let scheduled = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastStart = -Infinity;
  // A reset makes the answers of reloads started before it, and the starts it had planned, count
  // for nothing.
  let generation = 0;
  let ticket = 0;

  const start = () => {
    timer = null;
    scheduled = false;
    due = false;
    running = true;
    lastStart = performance.now();
    const mine = generation;
    const settle = () => {
      if (mine !== generation) return;
      running = false;
      if (due) schedule();
    };
    let pending: Promise<unknown>;
    try {
      pending = run();
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.then(settle, settle);
  };

  const schedule = () => {
    if (scheduled) return;
    scheduled = true;
    const mine = ++ticket;
    const go = () => {
      if (mine === ticket) start();
    };
    // Clamped, so that a clock that jumps can never hold a reload back for longer than the gap.
    const wait = Math.min(gapMs, Math.max(0, lastStart + gapMs - performance.now()));
    if (wait > 0) timer = setTimeout(go, wait);
    else queueMicrotask(go);
  };

  return {
    request() {
      due = true;
      if (!running) schedule();
    },
    reset() {
      generation++;
      ticket++;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      running = false;
      due = false;
      scheduled = false;
      lastStart = -Infinity;
    },
  };
}
