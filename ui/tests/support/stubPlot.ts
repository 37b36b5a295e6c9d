// A stand-in for the chart library in tests of whole screens: happy-dom has no canvas to draw on,
// and these tests look at what the screens do, not at the drawing.

export class StubPlot {
  static created = 0;
  constructor(
    readonly options: unknown,
    readonly data: unknown,
    readonly target: HTMLElement,
  ) {
    StubPlot.created++;
  }
  batch(fn: () => void): void {
    fn();
  }
  setData(): void {}
  setScale(): void {}
  setSize(): void {}
  destroy(): void {}
}
