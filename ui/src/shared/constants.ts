/** The product name: the window's title and the title of the page's own dialogs. */
export const PRODUCT_NAME = 'Pelmora';

/** The pin value that means "no pin" in task-set steps. */
export const NO_PIN = 255;

/** The lowest firmware number on which the motor can store its origin (position_offset_save). */
export const ORIGIN_SAVE_MIN_FIRMWARE = 2.82;
