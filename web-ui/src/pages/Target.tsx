export { default } from './Target/TargetPage';
