// The 3D view of a graphics object or a setup model: the GLB that `qpk serve`
// exports for it, drawn with three.js, turned with the mouse. Draws only when
// something changed, so an idle page costs nothing.
import {
  AmbientLight,
  Box3,
  Color,
  DirectionalLight,
  Mesh,
  PerspectiveCamera,
  Scene,
  Vector3,
  WebGLRenderer,
  type Material,
  type Object3D,
} from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';

// The canvas's colour where no model is drawn.
export const BACKGROUND = 0x1f2a37;

export interface SceneCounts {
  vertices: number;
  triangles: number;
  // Nodes of the file that show a mesh: a setup's placed parts, an object's meshes.
  parts: number;
}

export class SceneView {
  readonly canvas: HTMLCanvasElement;
  private readonly renderer: WebGLRenderer;
  private readonly scene = new Scene();
  private readonly camera = new PerspectiveCamera(45, 1, 0.01, 1000);
  private readonly controls: OrbitControls;
  private model: Object3D | undefined;
  private wireframe = false;
  private frame = 0;

  constructor(host: HTMLElement) {
    // The buffer is kept after compositing so that the picture can be read back.
    this.renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    this.renderer.setClearColor(new Color(BACKGROUND));
    this.canvas = this.renderer.domElement;
    host.append(this.canvas);
    this.scene.add(new AmbientLight(0xffffff, 1.2));
    // A light that follows the camera shows every side the same way.
    const key = new DirectionalLight(0xffffff, 2);
    key.position.set(1, 2, 3);
    this.camera.add(key);
    this.scene.add(this.camera);
    this.controls = new OrbitControls(this.camera, this.canvas);
    this.controls.addEventListener('change', () => this.draw());
    new ResizeObserver(() => this.resize(host)).observe(host);
    this.resize(host);
  }

  // Loads the GLB at `url` in place of the model shown → its counts. Rejects with
  // the server's message when there is no scene to show.
  async show(url: string): Promise<SceneCounts> {
    const response = await fetch(url);
    if (!response.ok) {
      const body = (await response.json().catch(() => undefined)) as { error?: string } | undefined;
      throw new Error(body?.error ?? `${url}: ${response.status} ${response.statusText}`);
    }
    const gltf = await new GLTFLoader().parseAsync(await response.arrayBuffer(), '');
    this.clear();
    this.model = gltf.scene;
    this.scene.add(gltf.scene);
    const counts: SceneCounts = { vertices: 0, triangles: 0, parts: 0 };
    gltf.scene.traverse((object) => {
      if (!(object instanceof Mesh)) return;
      const geometry = object.geometry;
      const vertices = geometry.getAttribute('position')?.count ?? 0;
      counts.vertices += vertices;
      counts.triangles += Math.floor((geometry.index?.count ?? vertices) / 3);
    });
    const nodes = (gltf.parser.json as { nodes?: { mesh?: number }[] }).nodes ?? [];
    counts.parts = nodes.filter((node) => node.mesh !== undefined).length;
    this.setWireframe(this.wireframe);
    this.frameModel(gltf.scene);
    return counts;
  }

  setWireframe(on: boolean): void {
    this.wireframe = on;
    this.model?.traverse((object) => {
      if (!(object instanceof Mesh)) return;
      const materials: Material[] = Array.isArray(object.material) ? object.material : [object.material];
      for (const material of materials) (material as Material & { wireframe: boolean }).wireframe = on;
    });
    this.draw();
  }

  // Takes the model out and frees what the GPU holds of it.
  clear(): void {
    if (!this.model) return;
    this.scene.remove(this.model);
    this.model.traverse((object) => {
      if (!(object instanceof Mesh)) return;
      object.geometry.dispose();
      const materials: Material[] = Array.isArray(object.material) ? object.material : [object.material];
      for (const material of materials) material.dispose();
    });
    this.model = undefined;
    this.draw();
  }

  // Puts the camera where the whole bounding box fits in view, looking at its
  // centre from the front, a little above and to the side.
  private frameModel(model: Object3D): void {
    const box = new Box3().setFromObject(model);
    const centre = box.isEmpty() ? new Vector3() : box.getCenter(new Vector3());
    const radius = box.isEmpty() ? 1 : Math.max(box.getSize(new Vector3()).length() / 2, 0.01);
    const distance = radius / Math.sin(((this.camera.fov / 2) * Math.PI) / 180);
    const direction = new Vector3(0.6, 0.5, 1).normalize();
    this.camera.position.copy(centre).addScaledVector(direction, distance * 1.1);
    this.camera.near = Math.max(distance / 1000, 0.001);
    this.camera.far = distance * 10 + radius;
    this.camera.updateProjectionMatrix();
    this.controls.target.copy(centre);
    this.controls.update();
    this.draw();
  }

  private resize(host: HTMLElement): void {
    const width = Math.max(host.clientWidth, 1);
    const height = Math.max(host.clientHeight, 1);
    this.renderer.setSize(width, height, false);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.draw();
  }

  // One drawing per animation frame, however many changes asked for it.
  private draw(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.renderer.render(this.scene, this.camera);
      this.canvas.dataset['drawn'] = String(Number(this.canvas.dataset['drawn'] ?? 0) + 1);
    });
  }
}
