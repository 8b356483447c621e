// Debian's nginx as a static host for tests: on a free loopback port, with a
// configuration written into a temporary directory, serving the files of `root`.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type AddressInfo } from 'node:net';
import { join } from 'node:path';

export const nginxPath = process.env['NGINX'] ?? '/usr/sbin/nginx';

export interface Nginx {
  base: string;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as AddressInfo;
      probe.close(() => done(port));
    });
  });
}

// Starts nginx over `root` with `locations` (nginx directives) inside its server
// block, in the foreground, its state in `dir`. Resolves once it answers.
export async function startNginx(dir: string, root: string, locations = ''): Promise<Nginx> {
  if (!existsSync(nginxPath)) throw new Error(`${nginxPath} is missing: install Debian's nginx (scripts/test does)`);
  mkdirSync(join(dir, 'temp'), { recursive: true });
  const port = await freePort();
  const temp = (name: string) => `${name}_temp_path ${join(dir, 'temp', name)};`;
  // As root, nginx's workers would drop to a user that cannot read a private temporary directory.
  const user = process.getuid?.() === 0 ? 'user root;' : '';
  const config = `${user}
daemon off;
pid ${join(dir, 'nginx.pid')};
error_log ${join(dir, 'error.log')} warn;
events { worker_connections 64; }
http {
  access_log off;
  ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n  ')}
  types { text/html html; text/javascript js; text/css css; application/octet-stream qpk; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    ${locations}
  }
}
`;
  const path = join(dir, 'nginx.conf');
  writeFileSync(path, config);
  const child = spawn(nginxPath, ['-c', path, '-p', dir, '-e', join(dir, 'error.log')], { stdio: 'ignore' });
  const exited = new Promise<void>((done) => child.on('exit', () => done()));
  const base = `http://127.0.0.1:${port}`;
  for (let tries = 0; ; tries += 1) {
    if (child.exitCode !== null) {
      throw new Error(`nginx exited with ${child.exitCode}: ${readFileSync(join(dir, 'error.log'), 'utf8')}`);
    }
    try {
      await fetch(`${base}/`);
      break;
    } catch (error) {
      if (tries === 100) throw error;
      await new Promise((done) => setTimeout(done, 50));
    }
  }
  return {
    base,
    stop: () => {
      if (child.exitCode === null) child.kill('SIGQUIT');
      return exited;
    },
  };
}
