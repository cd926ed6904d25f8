import { createRoot } from 'react-dom/client';
import { Landing } from './Landing';
import '../shared/fonts';
import './landing.css';

createRoot(document.getElementById('root')!).render(<Landing />);
