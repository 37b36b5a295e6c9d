// What a page keeps for the page after it in the same window: running operations on record until they
// end, the task editor's unsaved set, and a set the storage would not take marked lost.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type PageSession = typeof import('../../src/shared/pageSession');
let session: PageSession;

/** A fresh page: the module afresh, the storage as the page before left it. */
const nextPage = async (): Promise<PageSession> => {
  vi.resetModules();
  return import('../../src/shared/pageSession');
};

beforeEach(async () => {
  sessionStorage.clear();
  session = await nextPage();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('running operations', () => {
  it('are on record until they end; the next page finds what was still running until it has said so', async () => {
    const play = session.markRunning({ kind: 'play', slot: 4 });
    const trial = session.markRunning({ kind: 'trial' });
    const write = session.markRunning({ kind: 'write', slot: 1 });
    session.markRunning({ kind: 'firmware' });
    trial();
    trial();
    write();
    // A page that ends before it has said anything leaves it all to the next one.
    await nextPage();
    const next = await nextPage();
    expect(next.runningBefore()).toEqual([{ kind: 'play', slot: 4 }, { kind: 'firmware' }]);
    // Its own operations join the record and leave it as they end; what was before goes once said.
    const own = next.markRunning({ kind: 'test' });
    next.forgetRunningBefore(['firmware']);
    expect(next.runningBefore()).toEqual([{ kind: 'play', slot: 4 }, { kind: 'firmware' }]);
    expect((await nextPage()).runningBefore()).toEqual([{ kind: 'play', slot: 4 }, { kind: 'test' }]);
    next.forgetRunningBefore(['play', 'test']);
    own();
    expect(sessionStorage.getItem('pelmora.running')).toBeNull();
    play();
  });
});

describe('the unsaved set', () => {
  const set = { name: 'abc', slot: 3, steps: [{ type: 'wait' as const, ms: 500 }] };

  it('is given to the next page once, and forgotten when nothing is unsaved', async () => {
    session.keepUnsavedSet(set);
    const next = await nextPage();
    expect(next.takeUnsavedSet()).toEqual(set);
    expect(next.takeUnsavedSet()).toBeNull();
    next.keepUnsavedSet(set);
    next.keepUnsavedSet(null);
    expect((await nextPage()).takeUnsavedSet()).toBeNull();
  });

  it('is marked lost when the storage refuses it, and so is a record that is no set', async () => {
    // A storage that takes only small values, as a full one does.
    const store = sessionStorage;
    const setItem = store.setItem.bind(store);
    vi.spyOn(window, 'sessionStorage', 'get').mockReturnValue({
      ...store,
      getItem: (key: string) => store.getItem(key),
      removeItem: (key: string) => store.removeItem(key),
      setItem: (key: string, value: string) => {
        if (value.length > 10) throw new DOMException('full', 'QuotaExceededError');
        setItem(key, value);
      },
    } as Storage);
    session.keepUnsavedSet(set);
    expect((await nextPage()).takeUnsavedSet()).toBe('lost');
    vi.restoreAllMocks();
    sessionStorage.setItem('pelmora.unsavedSet', JSON.stringify({ steps: 'none' }));
    expect((await nextPage()).takeUnsavedSet()).toBe('lost');
  });
});
