import { useEffect, useRef } from 'react';
import character from '../../public/assets/character.svg?raw';
import { followPointer } from './gaze';
import { liftLetters } from './title-interaction';

const NAME = 'Malvoss';

export function Landing() {
  const title = useRef<HTMLHeadingElement>(null);
  const face = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const a = title.current ? liftLetters(title.current) : () => {};
    const b = face.current ? followPointer(face.current) : () => {};
    return () => { a(); b(); };
  }, []);
  return (
    <main className="landing">
      <header className="landing-top">
        <img src="./assets/malvoss-logo.png" alt="Malvoss" width={36} height={36} />
      </header>
      <section className="landing-hero">
        <div className="character" ref={face} dangerouslySetInnerHTML={{ __html: character }} />
        <h1 className="landing-title display" ref={title} aria-label={NAME}>
          {[...NAME].map((ch, i) => (
            <span key={i} className="letter" style={{ animationDelay: `${i * 70}ms` }} aria-hidden="true">{ch}</span>
          ))}
        </h1>
        <p className="slogan">说出想法，剩下的交给它。</p>
        <p className="sub">写作、设计、做网站、分析数据、开发硬件——一个会动手的 AI 工作台，在你自己的电脑上完成每一步。</p>
        <a className="landing-start" href="./app.html">开始使用</a>
      </section>
      <footer className="landing-foot">Malvoss · 你的桌面 AI 工作台</footer>
    </main>
  );
}
