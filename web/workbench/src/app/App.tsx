import { useEffect, useState } from 'react';
import { BridgeLayer } from '../bridge';
import { AccountPanel, useAccount } from './account-panel';
import { CreationPanel } from './CreationPanel';
import { Gallery } from './Gallery';
import { go, useRoute, type Route } from './route';
import { Toasts } from './toast';
import { Icon } from './ui-icons';
import { CatalogView, ConversationView, DraftsView, NewChatView, NewTaskView, ProjectView, promptProject } from './views';
import { useWorkspace } from './workspace';

const RECENT = 30;

function NavItem({ icon, label, href, active, count }: { icon: string; label: string; href: string; active: boolean; count?: number }) {
  return (
    <a className={active ? 'nav-item on' : 'nav-item'} href={href} aria-current={active ? 'page' : undefined}>
      <Icon name={icon} /> <span className="ellipsis">{label}</span>
      {count ? <span className="count">{count}</span> : null}
    </a>
  );
}

function Sidebar({ route }: { route: Route }) {
  const { conversations, drafts, projects } = useWorkspace();
  const account = useAccount();
  const pinned = conversations.filter((c) => c.pinned);
  const recent = [...conversations].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, RECENT);
  const draftCount = drafts.filter((d) => !d.id.startsWith('conv:')).length;
  const currentConv = route.view === 'conversation' ? route.id : '';
  const convLink = (c: { id: string; title: string }) => (
    <a key={c.id} className={c.id === currentConv ? 'nav-item small on' : 'nav-item small'} href={`#/c/${encodeURIComponent(c.id)}`}>
      <span className="ellipsis">{c.title}</span>
    </a>
  );
  return (
    <nav className="sidebar" aria-label="导航">
      <a className="brand" href="./index.html"><img src="./assets/malvoss-logo.png" alt="" width={28} height={28} /> <span className="display">Malvoss</span></a>
      <button type="button" className="btn primary block" onClick={() => go(`#/new?t=${Date.now()}`)}><Icon name="plus" /> 新建任务</button>
      <div className="nav-group">
        <NavItem icon="chat" label="新对话" href="#/chat" active={route.view === 'chat'} />
        <NavItem icon="spark" label="创作" href="#/create" active={route.view === 'create'} />
        <NavItem icon="grid" label="工作台" href="#/catalog" active={route.view === 'catalog'} />
        <NavItem icon="gallery" label="案例" href="#/gallery" active={route.view === 'gallery'} />
        <NavItem icon="draft" label="草稿" href="#/drafts" active={route.view === 'drafts'} count={draftCount} />
      </div>
      {pinned.length > 0 && (
        <div className="nav-group">
          <h4><Icon name="pin" size={14} /> 置顶</h4>
          {pinned.map(convLink)}
        </div>
      )}
      <div className="nav-group">
        <h4><Icon name="folder" size={14} /> 项目 <button type="button" className="icon-btn tiny" aria-label="新建项目" title="新建项目" onClick={promptProject}><Icon name="plus" size={14} /></button></h4>
        {projects.length === 0 && <p className="muted small-note">把相关对话放进项目里</p>}
        {projects.map((p) => (
          <a key={p.id} className={route.view === 'project' && route.id === p.id ? 'nav-item small on' : 'nav-item small'} href={`#/project/${encodeURIComponent(p.id)}`}>
            <span className="ellipsis">{p.name}</span>
          </a>
        ))}
      </div>
      <div className="nav-group grow">
        <h4><Icon name="clock" size={14} /> 最近</h4>
        {recent.length === 0 && <p className="muted small-note">还没有对话</p>}
        {recent.map(convLink)}
      </div>
      <a className={route.view === 'account' ? 'nav-item account-link on' : 'nav-item account-link'} href="#/account">
        <Icon name="user" /> <span className="ellipsis">{account.signedIn ? account.phone || '已登录' : '账号'}</span>
      </a>
    </nav>
  );
}

function Main({ route }: { route: Route }) {
  switch (route.view) {
    case 'conversation': return <ConversationView id={route.id} />;
    case 'chat': return <NewChatView />;
    case 'catalog': return <CatalogView />;
    case 'gallery': return <Gallery />;
    case 'create': return <CreationPanel />;
    case 'drafts': return <DraftsView />;
    case 'project': return <ProjectView id={route.id} />;
    case 'account': return <AccountPanel />;
    default: return <NewTaskView draft={route.draft} mode={route.mode} prompt={route.prompt} />;
  }
}

export function App() {
  const route = useRoute();
  const [drawer, setDrawer] = useState(false);
  const hash = window.location.hash;
  useEffect(() => setDrawer(false), [hash]);
  return (
    <div className={drawer ? 'app drawer-open' : 'app'}>
      <header className="topbar">
        <button type="button" className="icon-btn" aria-label="打开导航" onClick={() => setDrawer(true)}><Icon name="menu" /></button>
        <span className="display">Malvoss</span>
        <button type="button" className="icon-btn" aria-label="新建任务" onClick={() => go(`#/new?t=${Date.now()}`)}><Icon name="plus" /></button>
      </header>
      <Sidebar route={route} />
      <div className="scrim" onClick={() => setDrawer(false)} />
      <main className="main" key={hash}>
        <Main route={route} />
      </main>
      <Toasts />
      <BridgeLayer />
    </div>
  );
}
