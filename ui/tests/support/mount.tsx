// Renders a component into a fresh container for a test and takes it down again afterwards.

import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean | undefined;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  render(node: ReactNode): void;
  unmount(): void;
  /** The element matching selector; fails the test when there is none. */
  get<E extends Element = HTMLElement>(selector: string): E;
  /** The button whose text content is exactly text; fails the test when there is none. */
  button(text: string): HTMLButtonElement;
  click(element: Element): void;
}

export function mount(node: ReactNode): Mounted {
  const container = document.createElement('div');
  document.body.append(container);
  const root: Root = createRoot(container);
  const mounted: Mounted = {
    container,
    render(next) {
      act(() => root.render(next));
    },
    unmount() {
      act(() => root.unmount());
      container.remove();
    },
    get<E extends Element>(selector: string): E {
      const found = container.querySelector<E>(selector);
      if (!found) throw new Error(`nothing matches ${selector}`);
      return found;
    },
    button(text) {
      const found = [...container.querySelectorAll('button')].find((b) => b.textContent === text);
      if (!found) {
        const all = [...container.querySelectorAll('button')].map((b) => b.textContent).join(' | ');
        throw new Error(`no button "${text}" among: ${all}`);
      }
      return found;
    },
    click(element) {
      act(() => {
        element.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      });
    },
  };
  mounted.render(node);
  return mounted;
}

/** Types text into a field the way a user does, so that React sees the change. */
export function typeInto(field: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    // React tracks the value it set; only the element's own setter makes the change visible to it.
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Chooses an entry of a list the way a user does. */
export function chooseOption(select: HTMLSelectElement, value: string): void {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
}
