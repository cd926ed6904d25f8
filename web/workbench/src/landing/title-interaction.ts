// Letters of the title lean towards a nearby pointer and spring back when it leaves.
const RANGE = 140;
const LIFT = 18;

export function liftLetters(title: HTMLElement): () => void {
  const letters = Array.from(title.querySelectorAll<HTMLElement>('.letter'));
  const move = (ev: PointerEvent) => {
    for (const l of letters) {
      const box = l.getBoundingClientRect();
      const d = Math.hypot(ev.clientX - (box.left + box.width / 2), ev.clientY - (box.top + box.height / 2));
      const t = Math.max(0, 1 - d / RANGE);
      l.style.transform = t > 0 ? `translateY(${(-LIFT * t).toFixed(1)}px) rotate(${(t * 6).toFixed(1)}deg)` : '';
    }
  };
  const leave = () => letters.forEach((l) => (l.style.transform = ''));
  window.addEventListener('pointermove', move);
  document.addEventListener('pointerleave', leave);
  return () => {
    window.removeEventListener('pointermove', move);
    document.removeEventListener('pointerleave', leave);
  };
}
