// Undo instead of "are you sure?": an action that throws something away does it at once and
// offers, for a few seconds, to put it back. The offers show as small toasts above the status
// line, newest last; each has an Undo button that Tab reaches, and Ctrl+Z (outside text fields)
// undoes the newest. A toast's time stands still while the pointer or the focus is on it, so
// reading it or reaching it by keyboard never costs the chance.

import { signal } from '@preact/signals';
import { problem } from '../api';
import { focusSoon } from './focus';
import { Problem } from './Problem';

/** How long an offer stands, in milliseconds of not being looked at. */
export const UNDO_MS = 10_000;
/** Older offers beyond this many are let go (their loss made final). */
const KEEP = 3;

export interface UndoOptions {
  /** Called once the offer is gone without being taken: what was kept for the undo may go. */
  onDrop?(): void;
  /** Where the focus goes after the undo; tried for a few frames while the page draws it. */
  refocus?(): HTMLElement | null;
  /** Put the focus on the Undo button at once: the control that acted has left the page. */
  focus?: boolean;
}

interface Offer extends UndoOptions {
  id: number;
  text: string;
  undo(): void | Promise<void>;
  busy: boolean;
  problem: { error: string; hint: string } | null;
  /** Time left while paused, or the moment it runs out while counting. */
  left: number;
  endsAt: number | null;
  timer: ReturnType<typeof setTimeout> | null;
}

export const offers = signal<Offer[]>([]);
let nextId = 1;

function update(id: number, patch: Partial<Offer>) {
  offers.value = offers.value.map((o) => (o.id === id ? { ...o, ...patch } : o));
}

function find(id: number): Offer | undefined {
  return offers.value.find((o) => o.id === id);
}

function remove(id: number, dropped: boolean) {
  const offer = find(id);
  if (!offer) return;
  if (offer.timer) clearTimeout(offer.timer);
  offers.value = offers.value.filter((o) => o.id !== id);
  if (dropped) offer.onDrop?.();
}

function count(id: number) {
  const offer = find(id);
  if (!offer || offer.timer || offer.busy || offer.problem) return;
  const timer = setTimeout(() => remove(id, true), offer.left);
  update(id, { timer, endsAt: Date.now() + offer.left });
}

function pause(id: number) {
  const offer = find(id);
  if (!offer || !offer.timer) return;
  clearTimeout(offer.timer);
  update(id, { timer: null, endsAt: null, left: Math.max(1500, (offer.endsAt ?? Date.now()) - Date.now()) });
}

/** Offers to undo what was just done; `text` says what it was ("Block removed."). */
export function offerUndo(text: string, undo: () => void | Promise<void>, options: UndoOptions = {}) {
  const id = nextId++;
  const list = [...offers.value, { ...options, id, text, undo, busy: false, problem: null, left: UNDO_MS, endsAt: null, timer: null }];
  const extra = list.slice(0, Math.max(0, list.length - KEEP));
  offers.value = list;
  for (const o of extra) remove(o.id, true);
  count(id);
  if (options.focus) focusSoon(() => document.querySelector<HTMLElement>(`[data-undo="${id}"]`));
}

async function take(id: number) {
  const offer = find(id);
  if (!offer || offer.busy) return;
  const hadFocus = document.activeElement instanceof HTMLElement && document.activeElement.closest('.undo-toasts') !== null;
  if (offer.timer) clearTimeout(offer.timer);
  update(id, { busy: true, timer: null, problem: null });
  try {
    await offer.undo();
    remove(id, false);
    if (offer.refocus && (hadFocus || document.activeElement === document.body)) focusSoon(offer.refocus);
  } catch (e) {
    // What could not be put back stays offered, with the reason, until it is tried again or let go.
    update(id, { busy: false, problem: problem(e) });
  }
}

/** Undoes the newest offer; false when there is none. */
export function undoLatest(): boolean {
  const newest = offers.value.filter((o) => !o.busy).at(-1);
  if (!newest) return false;
  void take(newest.id);
  return true;
}

export function UndoToasts() {
  const list = offers.value;
  return (
    <div class="undo-toasts" role="status" aria-live="polite">
      {list.map((o) => (
        <div
          class={o.problem ? 'undo-toast failed' : 'undo-toast'}
          key={o.id}
          onMouseEnter={() => pause(o.id)}
          onMouseLeave={(e) => {
            if (!(e.currentTarget as HTMLElement).contains(document.activeElement)) count(o.id);
          }}
          onFocusIn={() => pause(o.id)}
          onFocusOut={(e) => {
            const toast = e.currentTarget as HTMLElement;
            if (!toast.contains(e.relatedTarget as Node | null) && !toast.matches(':hover')) count(o.id);
          }}
        >
          <span class="undo-text">{o.busy ? `${o.text} Putting it back…` : o.text}</span>
          <button type="button" class="small undo-btn" data-undo={o.id} disabled={o.busy} title="Undo (Ctrl+Z)" onClick={() => void take(o.id)}>
            {o.problem ? 'Try again' : 'Undo'}
          </button>
          {o.problem ? (
            <>
              <button type="button" class="icon small" aria-label="Let it go" title="Let it go" onClick={() => remove(o.id, true)}>×</button>
              <Problem error={o.problem.error} hint={o.problem.hint} compact />
            </>
          ) : null}
        </div>
      ))}
    </div>
  );
}
