// Focus for elements the page is about to draw: a signal changed now is drawn a frame or so later.

/** Tries for a few frames to find and focus an element; gives up quietly when it never comes. */
export function focusSoon(findTarget: () => HTMLElement | null, frames = 20) {
  const step = (left: number) => {
    const el = findTarget();
    if (el) el.focus();
    else if (left > 0) requestAnimationFrame(() => step(left - 1));
  };
  requestAnimationFrame(() => step(frames));
}
