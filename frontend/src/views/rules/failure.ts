// What a member reads when an install fails: a plain sentence for the kind of failure, the file it
// concerned, and the native text as a details line. Download addresses are signed (the query holds
// the signature and its expiry), so no text shown keeps an address's query or fragment.

export interface InstallFailure {
  summary: string;  // what went wrong, in words a member understands
  file: string;     // the file it concerned, or '' when the text names none
  details: string;  // the native text without signed parts
}

// An address in a native text: "for url (ADDRESS)", or "for ADDRESS: got …". It never takes
// parentheses, white space or quotes, nor punctuation at its end.
const ADDRESS = /\b[a-z][a-z0-9+.-]*:\/\/[^\s()<>"']*[^\s()<>"'.,:;]/gi;

// The address without credentials, query and fragment: what is left names the place only.
function bareAddress(address: string): string {
  try {
    const url = new URL(address);
    return `${url.protocol}//${url.host}${url.pathname}`;
  } catch {
    return address.replace(/[?#].*$/, '').replace(/\/\/[^/]*@/, '//');
  }
}

export function stripSignedAddresses(text: string): string {
  return text.replace(ADDRESS, bareAddress);
}

// The service's own operations are no file of the game.
const OPERATIONS = new Set(['manifest', 'sign', 'bundle']);

// The file an address fetched: the last part of its path, which for a storage key holds slashes
// of its own once decoded.
function fileOfAddress(address: string): string {
  let path: string;
  try {
    path = new URL(address).pathname;
  } catch {
    return '';
  }
  let decoded = path;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    // A malformed escape: the path as it stands.
  }
  const name = decoded.split('/').filter((part) => part !== '').pop() ?? '';
  return OPERATIONS.has(name) ? '' : name;
}

// A local file named in a text; the part file of a download is its target file to the member.
function localFile(path: string): string {
  return path.replace(/\.(delta\.)?part$/, '');
}

function statusSummary(status: number): string {
  if (status === 401)
    return 'Your sign-in is no longer accepted by the studio\'s service. Sign in again, then retry the install.';
  if (status === 403)
    return 'The studio\'s service refused the download. Try again; if it keeps failing, check your membership.';
  if (status === 404 || status === 410)
    return 'The file is no longer on the studio\'s service. Refresh the library and try again.';
  if (status === 408 || status === 429) return 'The studio\'s service is busy. Wait a moment and try again.';
  if (status >= 500) return 'The studio\'s service had a problem. Try again in a little while.';
  return 'The studio\'s service did not accept the download. Try again.';
}

const NO_SPACE = 'There is not enough free space on the disk. Free some space or choose another install location.';
const NOT_ALLOWED = 'The launcher may not write to the install folder. Choose another install location.';
const DAMAGED = 'A downloaded file arrived damaged (its checksum did not match). Try again.';
const CUT_SHORT = 'The download ended before the file was complete. Try again.';
const IN_THE_WAY = 'Something already in the install folder is in the way of this file. The launcher leaves it as it is.';
const UNUSABLE = 'The studio\'s service described the game in a way the launcher cannot install.';
const NETWORK = 'The connection to the studio\'s service failed or was interrupted. Check your internet connection and try again.';

type Rule = [
  RegExp,
  (m: RegExpMatchArray) => {
    summary: string;
    file: string
  },
];

// The native texts, most particular first; each match gives the sentence and the file.
const RULES: Rule[] = [
  [
    /^HTTP status (?:client|server) error \((\d{3})[^)]*\) for url \((.*)\)$/,
    (m) => ({summary: statusSummary(Number(m[1])), file: fileOfAddress(m[2])}),
  ],
  [
    /^HTTP status \d+ for url \((.*)\)$/,
    (m) => ({summary: 'The studio\'s service gave an unexpected answer. Try again.', file: fileOfAddress(m[1])}),
  ],
  [
    /^HTTP status \d+ for (.+)$/,
    (m) => ({summary: 'The studio\'s service gave an unexpected answer. Try again.', file: m[1]}),
  ],
  [/^error sending request for url \((.*)\)$/, (m) => ({summary: NETWORK, file: fileOfAddress(m[1])})],
  [
    /^error following redirect for url \((.*)\)$/,
    (m) => ({summary: 'The download was sent on to an address the launcher does not follow.', file: fileOfAddress(m[1])})
  ],
  [
    /^the answer from (\S+) broke off after \d+ (?:of \d+ )?bytes$/,
    (m) => ({summary: CUT_SHORT, file: fileOfAddress(m[1])}),
  ],
  [
    /^refused the (?:plain http )?address (\S+): only https is used$/,
    (m) => ({
      summary: 'The studio\'s service gave a download address that is not secure (https), so the launcher did not use it.',
      file: fileOfAddress(m[1]),
    }),
  ],
  [
    /^(.+): asked to continue at byte \d+, the answer (?:starts at byte \d+|names no range)$/,
    (m) => (
      {summary: 'The studio\'s service sent the wrong part of a file when the download went on. Try again.', file: m[1]}
    ),
  ],
  [
    /^error decoding response body$/,
    () => ({summary: 'The studio\'s service sent an answer the launcher could not read. Try again.', file: ''}),
  ],
  [/^sha256 mismatch for ([a-z][a-z0-9+.-]*:\/\/\S+?): got /i, (m) => ({summary: DAMAGED, file: fileOfAddress(m[1])})],
  [/^sha256 mismatch for (.+?): got [0-9a-f]* want [0-9a-f]*$/, (m) => ({summary: DAMAGED, file: m[1]})],
  [/^(?:delta result )?sha(?:256)? mismatch for (.+)$/, (m) => ({summary: DAMAGED, file: m[1]})],
  [
    /^(?:(.+): )?(?:No space left on device|Disk quota exceeded)$/,
    (m) => ({summary: NO_SPACE, file: localFile(m[1] ?? '')}),
  ],
  [
    /^(?:(.+): )?(?:Permission denied|Read-only file system|Operation not permitted)$/,
    (m) => ({summary: NOT_ALLOWED, file: localFile(m[1] ?? '')}),
  ],
  [/^(.+): file is shorter than expected$/, (m) => ({summary: CUT_SHORT, file: localFile(m[1])})],
  [/^bundle stream ended without \d+ requested file\(s\), first (.+)$/, (m) => ({summary: CUT_SHORT, file: m[1]})],
  [/^unexpected end of (?:stream|file in the bundle stream)$/, () => ({summary: CUT_SHORT, file: ''})],
  [
    /^cannot write (.+?): (?:.+ is (?:a symbolic link|not a folder|not a file)|outside the folder)$/,
    (m) => ({summary: IN_THE_WAY, file: m[1]}),
  ],
  [/^(.+): is a folder$/, (m) => ({summary: IN_THE_WAY, file: m[1]})],
  [/^unsafe (?:path|link) in archive: (.+?)(?: -> .*)?$/, (m) => ({summary: UNUSABLE, file: m[1]})],
  [/^(?:unsafe path|unsafe archive path|no url for) (.+)$/, (m) => ({summary: UNUSABLE, file: m[1]})],
  [
    /^manifest names "(.+?)"(?: twice|, a file of the launcher's own| as a file and as a folder of others|, where the partial file of ".+" goes)$/,
    (m) => ({summary: UNUSABLE, file: m[1]}),
  ],
  [/^the manifest's file sizes add up to more than 2\^64 bytes$/, () => ({summary: UNUSABLE, file: ''})],
  [
    /^(?:bad path in stream|no url|file manifest has no entry|archive manifest has no file)$/,
    () => ({summary: UNUSABLE, file: ''}),
  ],
  [/^zstd: /, () => ({summary: 'An update patch could not be applied. Try again.', file: ''})],
  [
    /^(?:cannot read the zip archive|the archive )/,
    () => ({summary: 'The game\'s archive could not be unpacked.', file: ''}),
  ],
];

export function describeInstallFailure(text: string): InstallFailure {
  const line = text.trim();
  const details = stripSignedAddresses(line);
  for (const [pattern, describe] of RULES) {
    const m = line.match(pattern);
    if (!m) continue;
    const {summary, file} = describe(m);
    return {summary, file: stripSignedAddresses(file), details};
  }
  return {summary: 'The install stopped with an error.', file: '', details};
}
