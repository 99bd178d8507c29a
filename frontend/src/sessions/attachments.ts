// Images and files for a session's message box: pasted or dropped images are
// stored by the back end and named by their path; pasted or dropped files are
// named by theirs. A path with white space goes in double quotes, as the
// agents read it.

// The path as written in a prompt.
export function quotePath(path: string): string {
  return /\s/u.test(path) ? `"${path.replace(/"/g, '\\"')}"` : path;
}

// The message with the paths appended, one per line.
export function withPaths(text: string, paths: readonly string[]): string {
  const lines = paths.filter((p) => p !== '').map(quotePath);
  if (lines.length === 0) return text;
  const head = text.replace(/\s+$/u, '');
  return head === '' ? lines.join('\n') : `${head}\n${lines.join('\n')}`;
}

// The image files of a paste or a drop.
export function imageFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  return Array.from(data.files).filter((f) => f.type.startsWith('image/'));
}

// A file's bytes as standard base64.
export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.onload = () => {
      const url = String(r.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    r.readAsDataURL(file);
  });
}
