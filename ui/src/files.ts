// Saving and opening files. In the desktop window the engine shows the system's Save As and Open
// dialogs (/file/save, /file/open); in a browser those routes answer 501 and the browser does
// it instead: a download, or its own file picker. Either way the caller gets one outcome.

import { api, ApiError } from './api';

export type Saved = { done: true; message: string } | { done: false };
export type Opened = { name: string; content: string } | null;

/** What the engine reads at most; a longer file is cut there, as the window's route does. */
const OPEN_LIMIT = 5_000_000;

function download(name: string, content: string, mime: string) {
  const blob = new Blob([content], { type: `${mime};charset=utf-8` });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}

const noWindow = (e: unknown) => e instanceof ApiError && e.status === 501;

/**
 * Saves text under a suggested name. `content` may be a function, asked only when the browser
 * must save it (the traffic log is then fetched from the engine, which otherwise writes its
 * own export straight to the chosen file).
 */
export async function saveFile(
  name: string,
  types: string[],
  mime: string,
  what: { content: string } | { log: 'csv' | 'text'; fetch(): Promise<string> },
): Promise<Saved> {
  try {
    const saved = await api.fileSave('content' in what ? { name, types, content: what.content } : { name, types, log: what.log });
    return saved.ok ? { done: true, message: `Saved to ${saved.path}` } : { done: false };
  } catch (e) {
    if (!noWindow(e)) throw e;
  }
  download(name, 'content' in what ? what.content : await what.fetch(), mime);
  return { done: true, message: `Downloaded ${name}` };
}

/** The text of a file's bytes as the engine reads a file: UTF-8, no byte-order mark, LF line ends. */
export function textOf(bytes: ArrayBuffer): string {
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new ApiError('That file is not a text file.', '', 400);
  }
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  return text.replace(/\r\n?/g, '\n').slice(0, OPEN_LIMIT);
}

function pickInBrowser(accept: string): Promise<Opened> {
  return new Promise((resolve, reject) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.style.display = 'none';
    document.body.appendChild(input);
    const done = () => input.remove();
    input.addEventListener('cancel', () => {
      done();
      resolve(null);
    });
    input.addEventListener('change', async () => {
      const file = input.files?.[0];
      done();
      if (!file) return resolve(null);
      try {
        resolve({ name: file.name, content: textOf(await file.arrayBuffer()) });
      } catch (e) {
        reject(e);
      }
    });
    input.click();
  });
}

/** Lets the user pick a text file; null when they cancel. */
export async function openFile(types: string[], accept: string): Promise<Opened> {
  try {
    const opened = await api.fileOpen(types);
    return opened.ok ? { name: opened.name ?? '', content: opened.content ?? '' } : null;
  } catch (e) {
    if (!noWindow(e)) throw e;
  }
  return pickInBrowser(accept);
}
