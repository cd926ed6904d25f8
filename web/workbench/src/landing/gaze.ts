// The character's pupils follow the pointer, staying inside the whites of the eyes.
const REACH = 8;

export function followPointer(root: HTMLElement): () => void {
  const pupils = Array.from(root.querySelectorAll<SVGCircleElement>('#pupil-left, #pupil-right'));
  const move = (ev: PointerEvent) => {
    for (const p of pupils) {
      const box = p.getBoundingClientRect();
      const dx = ev.clientX - (box.left + box.width / 2);
      const dy = ev.clientY - (box.top + box.height / 2);
      const d = Math.hypot(dx, dy) || 1;
      const k = Math.min(REACH, d / 12) / d;
      p.style.transform = `translate(${(dx * k).toFixed(1)}px, ${(dy * k).toFixed(1)}px)`;
    }
  };
  window.addEventListener('pointermove', move);
  return () => window.removeEventListener('pointermove', move);
}
