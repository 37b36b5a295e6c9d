import type { ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Icon, IconImage, ROLE_GLYPHS, iconDocument, type IconName, type RoleName } from '../../src/shared/Icon';

const EVERY_NAME: IconName[] = [
  'open', 'save', 'python', 'play', 'record', 'halt', 'readBack', 'erase', 'automation', 'graph', 'grip', 'up',
  'down', 'duplicate', 'remove', 'speed', 'run', 'move', 'stop', 'wait', 'waitInput', 'output', 'radioTx',
  'radioRx', 'maxTorque', 'acc', 'dec', 'presetPos', 'led', 'playMotion', 'memo', 'bluetooth', 'radio',
  'rotateCw', 'rotateCcw', 'settings', 'maintenance', 'help', 'connect', 'disconnect', 'stopHand', 'usb', 'program',
];

/** An element and everything in it as tag names and attributes, for comparing two drawings. */
type Shape = [string, Record<string, string>, Shape[]];
function shapeOf(element: Element): Shape {
  const attributes = Object.fromEntries([...element.attributes].map((a) => [a.name, a.value]));
  return [element.tagName.toLowerCase(), attributes, [...element.children].map(shapeOf)];
}

function draw(element: ReactElement): SVGSVGElement {
  const host = document.createElement('div');
  host.innerHTML = renderToStaticMarkup(element);
  const svg = host.querySelector('svg');
  if (!svg) throw new Error('no svg drawn');
  return svg;
}

describe('Icon', () => {
  it('draws a line icon stroked on the 24 grid at the default size, hidden from assistive technology', () => {
    const svg = draw(<Icon name="rotateCw" />);
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('height')).toBe('20');
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('stroke-width')).toBe('2');
    expect(svg.getAttribute('stroke-linecap')).toBe('round');
    expect(svg.getAttribute('stroke-linejoin')).toBe('round');
    expect(svg.getAttribute('class')).toBe('icon');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('role')).toBeNull();
  });

  it('draws a glyph filled on its own grid, one path per glyph path', () => {
    const svg = draw(<Icon name="connect" size={14} />);
    const [width, height, , , pathData] = ROLE_GLYPHS.connect.icon;
    expect(svg.getAttribute('viewBox')).toBe(`0 0 ${width} ${height}`);
    expect(svg.getAttribute('fill')).toBe('currentColor');
    expect(svg.getAttribute('width')).toBe('14');
    const paths = [...svg.querySelectorAll('path')].map((p) => p.getAttribute('d'));
    expect(paths).toEqual(Array.isArray(pathData) ? pathData : [pathData]);
  });

  it('is an image labelled with its title when it has one', () => {
    const svg = draw(<Icon name="help" title="ヘルプ" />);
    expect(svg.getAttribute('role')).toBe('img');
    expect(svg.getAttribute('aria-label')).toBe('ヘルプ');
    expect(svg.getAttribute('aria-hidden')).toBeNull();
    expect(svg.querySelector('title')?.textContent).toBe('ヘルプ');
  });

  // Regular and solid glyphs share names; the style is part of the role.
  it.each<[RoleName, string, string]>([
    ['stopHand', 'far', 'hand'],
    ['maxTorque', 'far', 'handshake'],
    ['memo', 'far', 'pen-to-square'],
    ['led', 'far', 'lightbulb'],
    ['duplicate', 'far', 'copy'],
    ['help', 'far', 'circle-question'],
    ['bluetooth', 'fab', 'bluetooth-b'],
    ['usb', 'fab', 'usb'],
    ['python', 'fab', 'python'],
    ['record', 'fas', 'circle'],
    ['halt', 'fas', 'stop'],
    ['readBack', 'fas', 'arrow-down'],
    ['radio', 'fas', 'tower-broadcast'],
    ['maintenance', 'fas', 'screwdriver-wrench'],
  ])('role %s is the glyph %s %s', (role, prefix, iconName) => {
    expect(ROLE_GLYPHS[role].prefix).toBe(prefix);
    expect(ROLE_GLYPHS[role].iconName).toBe(iconName);
  });

  // Every name that the frame, the task editor and the tutorial use draws something.
  it.each<IconName>(EVERY_NAME)('%s draws a shape', (name) => {
    expect(draw(<Icon name={name} />).querySelector('path, circle, rect')).not.toBeNull();
  });

  it('keeps its space but draws nothing for a name it does not know', () => {
    const svg = draw(<Icon name={'nonsense' as IconName} size={22} />);
    expect(svg.getAttribute('width')).toBe('22');
    expect(svg.querySelector('path, circle, rect')).toBeNull();
  });
});

describe('IconImage', () => {
  const COLOUR = '#123456';
  const parse = (name: IconName) =>
    new DOMParser().parseFromString(iconDocument(name, COLOUR), 'image/svg+xml').documentElement;

  // The image is the inline icon's drawing: the same grid and the same shapes, in the colour given
  // where the inline icon takes the current one.
  it.each<IconName>(EVERY_NAME)('%s as an image is the inline drawing in the colour given', (name) => {
    const inline = draw(<Icon name={name} />);
    const image = parse(name);
    expect(image.getAttribute('viewBox')).toBe(inline.getAttribute('viewBox'));
    for (const paint of ['fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin']) {
      const expected = inline.getAttribute(paint);
      expect(image.getAttribute(paint)).toBe(expected === 'currentColor' ? COLOUR : expected);
    }
    expect([...image.children].map(shapeOf)).toEqual([...inline.children].map(shapeOf));
  });

  it('is a box of the size, hidden from assistive technology, with the drawing as its background', () => {
    const host = document.createElement('div');
    host.innerHTML = renderToStaticMarkup(<IconImage name="rotateCcw" size={13} colour="--no-such-colour" />);
    const box = host.firstElementChild as HTMLElement;
    expect(box.tagName).toBe('SPAN');
    expect(box.getAttribute('aria-hidden')).toBe('true');
    expect(box.classList.contains('icon')).toBe(true);
    const style = box.getAttribute('style') ?? '';
    expect(style).toMatch(/(^|;)width:13px;height:13px;/);
    const url = /background-image:url\("data:image\/svg\+xml,([^"]*)"\)/.exec(style)?.[1];
    // A colour the page does not define draws in black, never in nothing.
    expect(decodeURIComponent(url ?? '')).toBe(iconDocument('rotateCcw', 'black'));
  });
});
