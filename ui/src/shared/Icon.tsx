// Icons by role name. Two kinds: the program's own line icons (drawn here on a 24 by 24 grid with a
// round 2-unit stroke in the current colour) and roles given to glyphs of Font Awesome Free 6, drawn
// filled in the current colour from the glyph's own path data. Only the glyph data of the icon set is
// used; nothing of its script runtime.

import { Fragment, isValidElement, type CSSProperties, type ReactElement, type ReactNode, type SVGProps } from 'react';
import type { IconDefinition } from '@fortawesome/free-solid-svg-icons';
import {
  faArrowDown,
  faArrowUp,
  faChartLine,
  faCircle,
  faEraser,
  faFloppyDisk,
  faFolderOpen,
  faGear,
  faGripVertical,
  faIndustry,
  faLink,
  faLinkSlash,
  faPlay,
  faPuzzlePiece,
  faScrewdriverWrench,
  faStop,
  faTowerBroadcast,
} from '@fortawesome/free-solid-svg-icons';
import {
  faCircleQuestion,
  faCopy,
  faHand,
  faHandshake,
  faLightbulb,
  faPenToSquare,
} from '@fortawesome/free-regular-svg-icons';
import { faBluetoothB, faPython, faUsb } from '@fortawesome/free-brands-svg-icons';

/** The drawing of each line icon: the children of a 24 by 24 stroked SVG. */
const LINE_ICONS = {
  speed: (
    <>
      <path d="M5 18.4A8.5 8.5 0 1 1 19 18.4Z" />
      <circle cx="12" cy="13.5" r="1.5" />
      <path d="M10.9 12.4 7.5 9" />
    </>
  ),
  run: (
    <>
      <circle cx="9" cy="11" r="7" />
      <circle cx="9" cy="11" r="2.5" />
      <path d="M9 18h13" />
    </>
  ),
  rotateCw: <path d="M20 12A8 8 0 1 1 17.66 6.34M17.66 1.84v4.5h-4.5" />,
  rotateCcw: (
    <g transform="matrix(-1 0 0 1 24 0)">
      <path d="M20 12A8 8 0 1 1 17.66 6.34M17.66 1.84v4.5h-4.5" />
    </g>
  ),
  move: <path d="M3 12h13M12 8l4 4-4 4M20 5v14" />,
  stop: <path d="M8.36 3.2h7.28l5.16 5.16v7.28l-5.16 5.16H8.36L3.2 15.64V8.36Z" />,
  wait: (
    <>
      <circle cx="12" cy="13.5" r="7.5" />
      <path d="M12 13.5V9.5M10 2.5h4M12 2.5V6M18.2 5.8l1.6 1.6" />
    </>
  ),
  waitInput: <path d="M15 4h5v16h-5M3 12h11M10 8l4 4-4 4" />,
  output: <path d="M9 4H4v16h5M8 12h13M17 8l4 4-4 4" />,
  radioRx: (
    <>
      <rect x="3" y="13" width="18" height="7" rx="2" />
      <path d="M7 16.5h.01M10.5 16.5h.01M12 2v8.5M8.5 7l3.5 3.5L15.5 7" />
    </>
  ),
  radioTx: (
    <>
      <rect x="3" y="13" width="18" height="7" rx="2" />
      <path d="M7 16.5h.01M10.5 16.5h.01M12 10.5V2M8.5 5.5 12 2l3.5 3.5" />
    </>
  ),
  acc: <path d="M3 19h11a4 4 0 0 0 4-4V5M14 9l4-4 4 4" />,
  dec: <path d="M3 5h11a4 4 0 0 1 4 4v10M14 15l4 4 4-4" />,
  presetPos: (
    <>
      <circle cx="12" cy="12" r="8" />
      <circle cx="12" cy="12" r="3" />
      <path d="M12 1v3M12 20v3M1 12h3M20 12h3" />
    </>
  ),
  playMotion: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M10 8.5 15.5 12 10 15.5Z" />
    </>
  ),
  remove: <path d="M6 6l12 12M18 6 6 18" />,
} satisfies Record<string, ReactElement>;

/** The glyph of each role of the icon set. */
export const ROLE_GLYPHS = {
  stopHand: faHand,
  maxTorque: faHandshake,
  memo: faPenToSquare,
  led: faLightbulb,
  connect: faLink,
  disconnect: faLinkSlash,
  usb: faUsb,
  record: faCircle,
  play: faPlay,
  halt: faStop,
  readBack: faArrowDown,
  erase: faEraser,
  duplicate: faCopy,
  help: faCircleQuestion,
  graph: faChartLine,
  radio: faTowerBroadcast,
  bluetooth: faBluetoothB,
  open: faFolderOpen,
  save: faFloppyDisk,
  python: faPython,
  grip: faGripVertical,
  settings: faGear,
  maintenance: faScrewdriverWrench,
  automation: faIndustry,
  up: faArrowUp,
  down: faArrowDown,
  program: faPuzzlePiece,
} satisfies Record<string, IconDefinition>;

export type LineIconName = keyof typeof LINE_ICONS;
export type RoleName = keyof typeof ROLE_GLYPHS;
export type IconName = LineIconName | RoleName;

export interface IconProps {
  name: IconName;
  /** Width and height in CSS pixels. */
  size?: number;
  /** With a title the icon is an image with that label; without, assistive technology skips it. */
  title?: string;
}

function isLineIcon(name: string): name is LineIconName {
  return Object.hasOwn(LINE_ICONS, name);
}

function isRole(name: string): name is RoleName {
  return Object.hasOwn(ROLE_GLYPHS, name);
}

export function Icon({ name, size = 20, title }: IconProps): ReactElement {
  const common: SVGProps<SVGSVGElement> = {
    className: 'icon',
    width: size,
    height: size,
    focusable: 'false',
    ...(title ? { role: 'img', 'aria-label': title } : { 'aria-hidden': true }),
  };
  const label = title ? <title>{title}</title> : null;

  if (isLineIcon(name)) {
    return (
      <svg
        {...common}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        strokeLinecap="round"
        strokeLinejoin="round"
      >
        {label}
        {LINE_ICONS[name]}
      </svg>
    );
  }
  if (isRole(name)) {
    const [width, height, , , pathData] = ROLE_GLYPHS[name].icon;
    const paths = Array.isArray(pathData) ? pathData : [pathData];
    return (
      <svg {...common} viewBox={`0 0 ${width} ${height}`} fill="currentColor">
        {label}
        {paths.map((d, i) => (
          <path key={i} d={d} />
        ))}
      </svg>
    );
  }
  // A name from outside both tables (only possible from untyped code): keep the space, draw nothing.
  return (
    <svg {...common} viewBox="0 0 24 24">
      {label}
    </svg>
  );
}

// ---- The same drawings as images -------------------------------------------------------------------

/** SVG attribute names of the props the drawings above use. */
const ATTRIBUTE_NAMES: Record<string, string> = { strokeWidth: 'stroke-width', strokeLinecap: 'stroke-linecap', strokeLinejoin: 'stroke-linejoin' };

function escapeXml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** The SVG markup of a line icon's drawing (plain elements and fragments with string and number props). */
function markupOf(node: ReactNode): string {
  if (Array.isArray(node)) return node.map(markupOf).join('');
  if (!isValidElement<Record<string, unknown>>(node)) return '';
  const { children, ...props } = node.props;
  if (node.type === Fragment) return markupOf(children as ReactNode);
  const tag = node.type as string;
  const attributes = Object.entries(props)
    .map(([name, value]) => ` ${ATTRIBUTE_NAMES[name] ?? name}="${escapeXml(String(value))}"`)
    .join('');
  return `<${tag}${attributes}>${markupOf(children as ReactNode)}</${tag}>`;
}

/** The standalone SVG document of an icon, drawn in `colour` (an SVG image has no current colour of the page). */
export function iconDocument(name: IconName, colour: string): string {
  const paint = escapeXml(colour);
  if (isLineIcon(name)) {
    return (
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="${paint}" stroke-width="2" ` +
      `stroke-linecap="round" stroke-linejoin="round">${markupOf(LINE_ICONS[name])}</svg>`
    );
  }
  if (isRole(name)) {
    const [width, height, , , pathData] = ROLE_GLYPHS[name].icon;
    const paths = (Array.isArray(pathData) ? pathData : [pathData]).map((d) => `<path d="${escapeXml(d)}"></path>`);
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}" fill="${paint}">${paths.join('')}</svg>`;
  }
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"></svg>';
}

const imageStyles = new Map<string, string>();
const colours = new Map<string, string>();

/** The value of a colour variable of the page's style sheet, read once. */
function colourOf(variable: string): string {
  let colour = colours.get(variable);
  if (colour === undefined) {
    colour = getComputedStyle(document.documentElement).getPropertyValue(variable).trim() || 'black';
    colours.set(variable, colour);
  }
  return colour;
}

export interface IconImageProps {
  name: IconName;
  size: number;
  /** The page's colour variable to draw it in, e.g. "--text". */
  colour: string;
}

/**
 * An icon as the background image of a box, for places that show hundreds of icons at once and move
 * them about (the task editor's cards): an inline SVG is a drawing of its own, with its own scale,
 * that the browser paints and sorts anew wherever the page around it changes, while an image is one
 * picture, drawn once. It looks as the inline icon does, in a fixed colour instead of the current one,
 * and is always hidden from assistive technology.
 */
export function IconImage({ name, size, colour }: IconImageProps): ReactElement {
  const paint = colourOf(colour);
  const key = `${name} ${paint}`;
  let image = imageStyles.get(key);
  if (image === undefined) {
    image = `url("data:image/svg+xml,${encodeURIComponent(iconDocument(name, paint))}")`;
    imageStyles.set(key, image);
  }
  const style: CSSProperties = { width: size, height: size, backgroundImage: image };
  return <span className="icon icon-image" aria-hidden="true" style={style} />;
}
