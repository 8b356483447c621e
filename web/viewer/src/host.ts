// What the page's host offers beside the archive. `qpk serve` exports scenes of the
// archive it serves (archive.qpk beside the page) and names its file in api/info;
// a static host does neither, and no host exports scenes of an archive named with
// ?archive= elsewhere.

export interface ArchiveHost {
  // The archive's file name.
  name: string;
  // Where the GLB of an entry comes from, or undefined when there is no 3D view.
  exportBase: URL | undefined;
  // Why there is no 3D view, when there is none.
  noScenes: string;
}

// The last segment of a URL's path, decoded: "portal.qpk" for .../portal.qpk?x=1.
export function fileName(url: URL): string {
  const last = url.pathname.split('/').pop() ?? '';
  try {
    return decodeURIComponent(last) || url.host;
  } catch {
    return last || url.host;
  }
}

// Asks the page's host about the archive at `source` → what it offers.
export async function describeHost(source: URL, page: URL): Promise<ArchiveHost> {
  const served = new URL('archive.qpk', page);
  const named = { name: fileName(source), exportBase: undefined };
  if (source.href !== served.href) {
    return {
      ...named,
      noScenes:
        'No 3D view for this archive: scenes are made by qpk serve, only of the archive it serves (archive.qpk beside this page)',
    };
  }
  const info = new URL('api/info', page);
  let why: string;
  try {
    const response = await fetch(info);
    if (response.ok) {
      const body = (await response.json()) as { archive?: unknown };
      if (typeof body.archive === 'string') {
        return {
          name: body.archive.split('/').pop() || named.name,
          exportBase: new URL('api/export/', page),
          noScenes: '',
        };
      }
      why = `${info.pathname} is not qpk serve's`;
    } else {
      why = `${info.pathname} answered ${response.status} ${response.statusText}`.trimEnd();
    }
  } catch (error) {
    why = `${info.pathname}: ${error instanceof Error ? error.message : String(error)}`;
  }
  return {
    ...named,
    noScenes: `No 3D view: scenes are made by qpk serve, and this page's host is not it (${why})`,
  };
}
