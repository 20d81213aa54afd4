import '@mantine/core/styles.css';
import '@mantine/notifications/styles.css';
import './styles.css';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { installKeyboardFocus } from './keyboardFocus';

installKeyboardFocus(document);

createRoot(document.getElementById('root')!).render(<App />);
