// The script that the window shell injects into app windows: the page's half of the bridge and
// the mending of what the GTK web view hands the page differently.
import { mendBackTab } from './backTab';
import { installPageBridge, type BridgeWindow } from './pageBridge';

if (!Object.prototype.hasOwnProperty.call(window, '__VORLENIX_BRIDGE__')) {
  installPageBridge(window as Window & BridgeWindow);
  mendBackTab(window);
}
