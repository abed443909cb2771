// Keeps the shell's listening handles so that one dispose cancels all of them exactly once.

export type Unlisten = () => void | Promise<void>;

export interface ListenerManager {
  add(handle: Promise<Unlisten>): void;
  dispose(): void;
  readonly disposed: boolean;
}

// The shell reports a second cancel of the same handle; that one is expected and stays silent.
function isDuplicateCancel(message: string): boolean {
  return /already (removed|unlistened)|not found|unknown listener/i.test(message);
}

export function createListenerManager(debug: (line: string) => void = (l) => console.debug(l)): ListenerManager {
  const handles: Unlisten[] = [];
  let disposed = false;

  const cancel = (u: Unlisten) => {
    const report = (e: unknown) => {
      const message = e instanceof Error ? e.message : String(e);
      if (!isDuplicateCancel(message)) debug(`[bridge] unlisten failed: ${message}`);
    };
    try {
      const r = u();
      if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(report);
    } catch (e) {
      report(e);
    }
  };

  return {
    add(handle) {
      handle.then(
        (u) => {
          if (disposed) cancel(u);
          else handles.push(u);
        },
        () => {},
      );
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const u of handles.splice(0)) cancel(u);
    },
    get disposed() {
      return disposed;
    },
  };
}
