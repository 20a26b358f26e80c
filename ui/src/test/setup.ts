import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// The machine is shared with other builds: give slow renders time.
configure({ asyncUtilTimeout: 8000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete (window as { velotrix?: unknown }).velotrix;
});

// jsdom lays nothing out and draws nothing: charts get media queries that never match and a
// canvas whose drawing calls do nothing. What a chart shows is read from its text alternative.
if (typeof window.matchMedia !== 'function') {
  window.matchMedia = (media: string) =>
    ({
      media,
      matches: false,
      onchange: null,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

/** An object on which every method is there and does nothing; values set on it are kept. */
function inert<T extends object>(base: T): T {
  return new Proxy(base, {
    get: (target, key, receiver) => (key in target ? Reflect.get(target, key, receiver) : () => {}),
  });
}

if (typeof globalThis.Path2D === 'undefined') {
  globalThis.Path2D = class {
    constructor() {
      return inert(this);
    }
  } as unknown as typeof Path2D;
}

HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
  return inert({
    canvas: this,
    measureText: (text: string) => ({
      width: text.length * 6,
      actualBoundingBoxAscent: 8,
      actualBoundingBoxDescent: 2,
    }),
  });
} as unknown as HTMLCanvasElement['getContext'];
