import type { ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Icon, ROLE_GLYPHS, type IconName, type RoleName } from '../../src/shared/Icon';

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
  it.each<IconName>([
    'open', 'save', 'python', 'play', 'record', 'halt', 'readBack', 'erase', 'automation', 'graph', 'grip', 'up',
    'down', 'duplicate', 'remove', 'speed', 'run', 'move', 'stop', 'wait', 'waitInput', 'output', 'radioTx',
    'radioRx', 'maxTorque', 'acc', 'dec', 'presetPos', 'led', 'playMotion', 'memo', 'bluetooth', 'radio',
    'rotateCw', 'rotateCcw', 'settings', 'maintenance', 'help', 'connect', 'disconnect', 'stopHand', 'usb', 'program',
  ])('%s draws a shape', (name) => {
    expect(draw(<Icon name={name} />).querySelector('path, circle, rect')).not.toBeNull();
  });

  it('keeps its space but draws nothing for a name it does not know', () => {
    const svg = draw(<Icon name={'nonsense' as IconName} size={22} />);
    expect(svg.getAttribute('width')).toBe('22');
    expect(svg.querySelector('path, circle, rect')).toBeNull();
  });
});
