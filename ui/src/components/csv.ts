// CSV as the engine writes it, so that a file saved from the page reads like a recording or a
// log export: comma separated, every record ended by CR LF, a field quoted only when it holds a
// comma, a double quote, CR or LF, with quotes inside doubled.

export function csvField(value: string | number | boolean | null | undefined): string {
  if (value === null || value === undefined) return '';
  const text = String(value);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function csv(rows: readonly (readonly (string | number | boolean | null | undefined)[])[]): string {
  return rows.map((r) => r.map(csvField).join(',') + '\r\n').join('');
}
